#include "ap_link.h"

#include "ap_report.h"
#include "cmd_udp.h"
#include "trace.h"

#define AP_LINK_INFO_ATTEMPTS 3

bool apLinkOpen(const arg_option_t *p_opt)
{
  bool is_open;

  reportSetLink(p_opt->is_udp, p_opt->port_str, p_opt->port_baud);
  if (p_opt->is_udp)
  {
    is_open = bootInitUdpAddr(&p_opt->addr);
  }
  else
  {
    is_open = bootInit(_DEF_UART2, p_opt->addr.path, p_opt->port_baud);
  }
  if (is_open)
  {
    // One request in flight: a job goes as fast as answers are seen.
    bool awake = true;
    apLinkCtl(CMD_UDP_CTL_AWAKE_WAIT, &awake, sizeof(awake));
  }
  return is_open;
}

void apLinkCtl(uint32_t ctl, void *p_data, uint32_t length)
{
  cmd_driver_t *p_driver = bootGetDriver();

  if (p_driver->ioctl != nullptr)
  {
    p_driver->ioctl(ctl, p_data, length);
  }
}

uint16_t apLinkReadInfo(boot_info_t *p_info, uint32_t timeout)
{
  uint16_t err_code = OK;

  for (int i = 0; i < AP_LINK_INFO_ATTEMPTS; i++)
  {
    if (i > 0)
    {
      traceEvent("retry read_info attempt %d of %d after 0x%04X", i + 1, AP_LINK_INFO_ATTEMPTS, err_code);
    }
    err_code = bootCmdReadInfo(p_info, timeout);
    if (err_code == OK || bspIsAborted())
    {
      break;
    }
  }
  return err_code;
}

bool apLinkPeer(char *p_peer, uint32_t length)
{
  cmd_driver_t *p_driver = bootGetDriver();

  p_peer[0] = 0;
  return p_driver->ioctl != nullptr && p_driver->ioctl(CMD_UDP_CTL_GET_PEER, p_peer, length) && p_peer[0] != 0;
}

void apLinkNotePeer(void)
{
  char peer[CMD_UDP_PEER_MAX];

  if (apLinkPeer(peer, sizeof(peer)))
  {
    reportSetPeer(peer);
  }
}
