// Downloads over UDP: to a simulator on a loopback port, and once by
// broadcast inside a network namespace of the test's own.
#include <unistd.h>

#include <algorithm>

#include "download_e2e.h"

namespace {

struct udp_case_t
{
  const char              *name;
  size_t                   length;
  // Request data of each write in order, the tag's last. Each carries 8 bytes on top of its
  // payload: 1000 image bytes make 1008, and the 20-byte tag makes 28.
  std::vector<unsigned>    write_lengths;
  std::vector<std::string> sim_args;
};

// Blocks hold up to 1024 bytes here, so 2048 must give exactly two full writes and then the tag,
// with no empty third block.
const udp_case_t udp_cases[] = {
  {"OneBlock", 1000, {1008, 28}, {}},
  {"ExactMultiple", 2048, {1032, 1032, 28}, {}},
  // A device whose answers carry command code 0: each is still taken.
  {"AnswersCarryCodeZero", 2048, {1032, 1032, 28}, {"--answer-cmd", "0"}},
};

class DownloadUdpTest : public ::testing::TestWithParam<udp_case_t>
{
};

TEST_P(DownloadUdpTest, FlashesTagAndImage)
{
  const udp_case_t &c = GetParam();
  image_spec_t      spec;
  down_run_t        run;

  spec.length = c.length;
  ASSERT_TRUE(downRun(&run, DEVSIM_UDP, spec, c.sim_args));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, 1024, run.udp_line));
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  // Taken from the simulator's request log, so this check needs a run that keeps the log on,
  // unlike the large one below.
  EXPECT_EQ(downWriteLengths(run.sim_err), c.write_lengths);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// udp_case_t; without it a failing case is shown as raw bytes.
void PrintTo(const udp_case_t &c, std::ostream *os)
{
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Loopback, DownloadUdpTest, ::testing::ValuesIn(udp_cases),
                         [](const ::testing::TestParamInfo<udp_case_t> &info) { return info.param.name; });

// Past 21,474,836 bytes, tx_len * 100 no longer fits 32 signed bits: the
// progress figures must still climb to 100 without a wrap.
TEST(DownloadUdpLarge, ProgressStaysRightPastTheThirtyTwoBitProduct)
{
  image_spec_t spec;
  down_run_t   run;

  // 23,068,677 bytes: times 100 that is 2,306,867,700, past the signed limit of 2,147,483,647. The
  // odd 5 bytes make a short last block, and the flash gets 1024 bytes more for the tag block
  // ahead of the image.
  spec.length = 22u * 1024 * 1024 + 5;
  // No request log: 22,000 requests would fill the pipe nobody reads meanwhile.
  ASSERT_TRUE(downRun(&run, DEVSIM_UDP, spec, {"--flash-size", std::to_string(spec.length + 1024)}, false));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  std::string out = downMaskTimes(run.tool.out), expect = downGoodRun(run.expect, 1024, run.udp_line);
  // Index of the first difference. It also equals out.size() when the output is merely cut short,
  // which is why the sizes are compared as well. On a mismatch only some 400 characters around it
  // are printed, not the whole transcript.
  size_t      at = std::mismatch(out.begin(), out.end(), expect.begin(), expect.end()).first - out.begin();
  EXPECT_EQ(out.size(), expect.size());
  EXPECT_EQ(at, out.size()) << "transcript differs at: " << out.substr(at > 200 ? at - 200 : 0, 400)
                            << "\nexpected: " << expect.substr(at > 200 ? at - 200 : 0, 400);
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
}

// Inside a fresh network namespace, limited broadcast is routed onto its
// loopback only; the host's network never sees it.
const char *netns_script = R"(
loader=$1; devsim=$2; image=$3; flash=$4; simout=$5; simerr=$6
shift 6
ip link set lo up || exit 90
ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 91
"$devsim" --udp 0.0.0.0:5000 -v --max-requests 1000 --flash-out "$flash" "$@" >"$simout" 2>"$simerr" &
sim=$!
for i in $(seq 100); do [ -s "$simout" ] && break; sleep 0.05; done
[ -s "$simout" ] || { kill $sim; exit 92; }
"$loader" -m udp -f "$image"
status=$?
kill -TERM $sim
wait $sim
exit $status
)";

TEST(DownloadBroadcastTest, FindsTheDeviceByBroadcast)
{
  std::string unshare = procSystemProgram("unshare"), bash = procSystemProgram("bash");

  if (geteuid() != 0)
  {
    GTEST_SKIP() << "needs root to create a network namespace";
  }
  // Tries the real thing first, so a host that forbids namespaces or has no ip command skips the
  // test instead of failing it.
  if (unshare.empty() || bash.empty() || procRun({unshare, "-n", bash, "-c", "ip link set lo up"}, 5000).status != 0)
  {
    GTEST_SKIP() << "network namespaces are not available here (unshare -n with ip failed)";
  }

  image_spec_t  spec = imageSpecWithRecord();
  down_expect_t e;
  e.spec             = spec;
  e.image            = imageMake(spec);
  e.file             = writeTempFile("fw-bcast.bin", e.image);
  // The script passes no -p, so the address expected here is the one the tool falls back on by
  // itself.
  e.echo             = {"-m udp", "-f " + e.file, "-p 255.255.255.255"};
  std::string flash  = tempDir() + "/flash-bcast.bin";
  std::string simout = tempDir() + "/bcast-sim.out";
  std::string simerr = tempDir() + "/bcast-sim.err";
  std::string script = writeTempFile("bcast.sh", netns_script);

  // The order must match $1 to $6 in the script; whatever follows them reaches the simulator as
  // "$@" after the shift.
  std::vector<std::string> argv = {unshare, "-n", bash, script, loaderPath(), devsimPath(),
                                   e.file, flash, simout, simerr};
  std::vector<std::string> ver  = downSimVersionArgs();
  argv.insert(argv.end(), ver.begin(), ver.end());

  proc_result_t r = procRun(argv, DOWN_RUN_TIMEOUT_MS);
  ASSERT_FALSE(r.timed_out);
  // 90 to 92 are the script's own set-up exits; otherwise it hands on the loader's status, which
  // the next check wants to be 0.
  ASSERT_LT(r.status, 90) << "namespace set-up step failed: " << r.err << downReadFile(simerr);
  EXPECT_EQ(r.status, 0) << r.err;
  // The device is expected under its loopback address, not the broadcast address echoed above.
  EXPECT_EQ(downMaskTimes(r.out), downGoodRun(e, 1024, "ip : 127.0.0.1 : 5000"));
  EXPECT_EQ(downCheckFlash(flash, e.image), "");
}

}  // namespace
