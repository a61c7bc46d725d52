// Interface listing over getifaddrs: AF_PACKET records give the hardware
// address, AF_INET and AF_INET6 records the IP addresses.
#include "platform/Interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool os_list_interfaces(OsInterfaceVisitor visit, void* context) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  // Every entry with a name becomes one record, including entries with no address or another
  // family, so one interface is visited several times.
  for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    OsInterfaceRecord rec;
    rec.name = ifa->ifa_name;
    rec.up = (ifa->ifa_flags & IFF_UP) != 0;
    rec.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    const struct sockaddr* sa = ifa->ifa_addr;
    if (sa && sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(sa);
      rec.hw = ll->sll_addr;
      rec.hw_len = ll->sll_halen;
    } else if (sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
      // These pointers, like name and hw, point into the system list and stay valid only during
      // the visit call, since the list is freed once the loop ends.
      rec.addr = sa;
      rec.netmask = ifa->ifa_netmask;
    }
    visit(context, rec);
  }
  freeifaddrs(list);
  return true;
}
