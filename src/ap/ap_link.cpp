#include "ap_link.h"

#include "ap_report.h"
#include "cmd_uart.h"
#include "cmd_udp.h"

bool apLinkIsUdp(const arg_option_t *p_opt)
{
  return p_opt->addr.kind != AP_ADDR_SERIAL;
}

void apLinkBind(const arg_option_t *p_opt, const char *p_shown, cmd_driver_t *p_driver)
{
  bool is_udp = apLinkIsUdp(p_opt);

  reportSetLink(is_udp, p_shown, p_opt->port_baud);
  if (is_udp)
  {
    // A refused record binds a link that does not open.
    cmdUdpInitDriverAddr(p_driver, &p_opt->addr);
    return;
  }
  uartSetPortName(_DEF_UART2, p_opt->addr.path);
  cmdUartInitDriver(p_driver, _DEF_UART2, p_opt->port_baud);
}

bool apLinkOpen(const arg_option_t *p_opt)
{
  cmd_driver_t driver = {};
  bool         is_open;

  apLinkBind(p_opt, p_opt->port_str, &driver);
  is_open = bootInitDriver(&driver);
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
  return bootCmdProbe(p_info, timeout);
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
