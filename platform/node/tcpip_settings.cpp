/*
 * Writes the machine's IPv4 addresses into the registry as adapter services under the Services
 * key, plus a Route list naming them. FillTcpipSettings joins the two halves:
 * ListInterfaceAddresses combines getifaddrs with a netlink dump that tells which addresses are
 * permanent, and WriteTcpipSettings groups the result into adapters and stores them. The Route
 * value also carries state from one fill to the next, since the adapters it names are deleted
 * before new ones are written. The first failure ends the work and comes back as a Win32 error.
 */
#include "node/tcpip_settings.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <tuple>

#include "base/strings.h"
#include "base/winerror.h"

namespace zhk::node {
namespace {

using registry::KeyId;
using registry::Store;
using registry::Value;

constexpr std::u16string_view kServicesPath = u"SYSTEM\\CurrentControlSet\\Services";
constexpr std::u16string_view kLinkageSubkey = u"Tcpip\\Linkage";
// Starts with a backslash because it is appended directly to an adapter name.
constexpr std::u16string_view kAdapterTcpipSubkey = u"\\Parameters\\Tcpip";
constexpr std::u16string_view kAdapterPrefix = u"NetIf";

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// ---- permanence of each address, from a netlink address dump ----

using AddressKey = std::tuple<std::string, DWORD, unsigned>;  // label, address, prefix length

// Owns the descriptor so that every return path of the dump closes it; a copy would close it
// twice. A failed socket call leaves fd() negative, which the caller has to check before use.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads one address message of the dump into `permanent`.
void NoteAddress(const nlmsghdr* msg, std::map<AddressKey, bool>* permanent) {
  // The length has to cover the address body before the cast below reads it.
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
  if (ifa->ifa_family != AF_INET) return;
  // The header field holds only eight bits; an IFA_FLAGS attribute, when present, replaces it with
  // the full 32-bit set.
  std::uint32_t flags = ifa->ifa_flags;
  std::string label;
  DWORD local = 0, address = 0;
  bool have_local = false, have_address = false;
  // RTA_NEXT reduces len as it advances, and RTA_OK ends the loop once the remainder cannot hold
  // another attribute.
  int len = int(IFA_PAYLOAD(msg));
  for (const rtattr* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    const std::size_t size = RTA_PAYLOAD(rta);
    const void* data = RTA_DATA(rta);
    switch (rta->rta_type) {
      case IFA_LOCAL:
        if (size == 4) std::memcpy(&local, data, 4), have_local = true;
        break;
      case IFA_ADDRESS:
        if (size == 4) std::memcpy(&address, data, 4), have_address = true;
        break;
      case IFA_LABEL:
        // strnlen drops the terminating NUL and stays within the attribute, so the label compares
        // equal to the ifa_name string used for the lookup later.
        label.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
        break;
      case IFA_FLAGS:
        if (size == 4) std::memcpy(&flags, data, 4);
        break;
      default:
        break;
    }
  }
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on point-to-point links.
  if (!have_local && !have_address) return;
  (*permanent)[AddressKey{label, have_local ? local : address, ifa->ifa_prefixlen}] =
      (flags & IFA_F_PERMANENT) != 0;
}

// Sends one dump request and reads datagrams until the kernel's end marker. On failure the map may
// be partly filled, so it is usable only after ERROR_SUCCESS.
DWORD DumpAddressPermanence(std::map<AddressKey, bool>* permanent) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return ErrnoToWin32(errno);
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return ErrnoToWin32(errno);
  }
  std::vector<char> buffer(32768);  // new[] memory: aligned for nlmsghdr
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t got = recvmsg(sock.fd(), &mh, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoToWin32(errno);
    }
    // A cut datagram would lose addresses, and the lookup would then take them for permanent ones,
    // so the whole dump fails instead.
    if (mh.msg_flags & MSG_TRUNC) return ERROR_GEN_FAILURE;
    if (from.nl_pid != 0) continue;  // only the kernel answers this socket
    int len = int(got);
    for (const nlmsghdr* msg = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (msg->nlmsg_type == NLMSG_DONE) return ERROR_SUCCESS;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return ERROR_GEN_FAILURE;
        const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
        // The kernel sends a negated errno: -EPERM is turned back into EPERM and becomes
        // ERROR_ACCESS_DENIED.
        return error == 0 ? ERROR_SUCCESS : ErrnoToWin32(-error);
      }
      if (msg->nlmsg_type == RTM_NEWADDR) NoteAddress(msg, permanent);
    }
  }
}

unsigned PrefixLength(DWORD mask) {
  unsigned bits = 0;
  for (std::uint32_t m = mask; m != 0; m &= m - 1) ++bits;
  return bits;
}

// ---- the registry side ----

std::u16string DottedAddress(DWORD address) {
  // The value is held in network order, so its bytes in memory are already in dotted order on any
  // host.
  BYTE b[4];
  std::memcpy(b, &address, sizeof b);
  std::string text = std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
                     std::to_string(b[3]);
  return std::u16string(text.begin(), text.end());
}

// Decides whether a label may become part of a key name. A backslash would split the key path, a
// quote would end the name early in the Route list, and '#' is kept for the numbering in Adapters.
// Bytes outside ASCII fail too, so widening char by char to UTF-16 is exact.
bool SafeLabel(const std::string& label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The pointers refer to elements of the vector given to Adapters, which must outlive this object
// and not be resized. A dhcp adapter holds exactly one address, a fixed one at least one.
struct Adapter {
  std::u16string name;
  bool dhcp = false;
  std::vector<const InterfaceAddress*> addresses;
};

// Gives each label one adapter for all its permanent addresses and a separate one for each other
// address; loopback is left out. For eth0 with two permanent addresses and one leased, the result
// is NetIf_eth0 with both, then NetIf_eth0#2 with dhcp set.
std::vector<Adapter> Adapters(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> labels;
  for (const auto& a : addresses) {
    if (a.loopback) continue;
    bool seen = false;
    for (const auto& l : labels) seen = seen || l == a.label;
    if (!seen) labels.push_back(a.label);
  }
  std::vector<Adapter> adapters;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    std::u16string base(kAdapterPrefix);
    if (SafeLabel(label)) {
      base += u'_';
      base += std::u16string(label.begin(), label.end());
    } else {
      // The number is the label's position among all labels, safe ones included, so an unsafe
      // label in third place becomes NetIf#3.
      const std::string n = std::to_string(i + 1);
      base += u'#';
      base += std::u16string(n.begin(), n.end());
    }
    // The first adapter of a label takes the base name, the k-th one base#k.
    std::size_t k = 0;
    // Call this only when an adapter is really added, since each call uses up a number. A label
    // with leased addresses alone thus gives the base name to its first lease.
    auto next_name = [&] {
      if (++k == 1) return base;
      const std::string n = std::to_string(k);
      return base + u'#' + std::u16string(n.begin(), n.end());
    };
    Adapter fixed;
    for (const auto& a : addresses) {
      if (!a.loopback && a.label == label && a.permanent) fixed.addresses.push_back(&a);
    }
    if (!fixed.addresses.empty()) {
      fixed.name = next_name();
      adapters.push_back(std::move(fixed));
    }
    for (const auto& a : addresses) {
      if (a.loopback || a.label != label || a.permanent) continue;
      Adapter leased;
      leased.name = next_name();
      leased.dhcp = true;
      leased.addresses.push_back(&a);
      adapters.push_back(std::move(leased));
    }
  }
  return adapters;
}

// The adapter names of a Route list that an earlier fill wrote.
std::vector<std::u16string> OwnedRouteNames(const Value& route) {
  std::vector<std::u16string> texts, names;
  // A value of another type names nothing, so nothing is deleted on its account.
  if (!route.AsMultiString(&texts)) return names;
  for (const auto& text : texts) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t open = text.find(u'"', pos);
      if (open == std::u16string::npos) break;
      const std::size_t close = text.find(u'"', open + 1);
      if (close == std::u16string::npos) break;
      std::u16string name = text.substr(open + 1, close - open - 1);
      // These names are later deleted with their whole tree, so only one that has text after the
      // prefix and no backslash counts; other adapters in the list stay untouched.
      if (name.size() > kAdapterPrefix.size() &&
          name.compare(0, kAdapterPrefix.size(), kAdapterPrefix) == 0 &&
          name.find(u'\\') == std::u16string::npos) {
        names.push_back(std::move(name));
      }
      // Resuming after the closing quote keeps it from being read as the next opening one.
      pos = close + 1;
    }
  }
  return names;
}

// A key that is already absent counts as removed, which is the normal case for a new adapter.
DWORD RemoveAdapterKey(Store& store, KeyId services, const std::u16string& name) {
  const DWORD status = store.DeleteKey(services, name, /*tree=*/true);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Starts from an empty key, so an adapter that changes between fixed and leased keeps no values of
// the other kind.
DWORD WriteAdapter(Store& store, KeyId services, const Adapter& adapter) {
  DWORD status = RemoveAdapterKey(store, services, adapter.name);
  if (status != ERROR_SUCCESS) return status;
  KeyId key;
  if ((status = store.CreateKey(services, adapter.name + std::u16string(kAdapterTcpipSubkey), &key)) !=
      ERROR_SUCCESS) {
    return status;
  }
  if ((status = store.SetValue(key, u"EnableDHCP", Value::Dword(adapter.dhcp ? 1 : 0))) != ERROR_SUCCESS) {
    return status;
  }
  if (adapter.dhcp) {
    const InterfaceAddress& a = *adapter.addresses.front();
    if ((status = store.SetValue(key, u"DhcpIPAddress", Value::Sz(DottedAddress(a.address)))) !=
        ERROR_SUCCESS) {
      return status;
    }
    return store.SetValue(key, u"DhcpSubnetMask", Value::Sz(DottedAddress(a.mask)));
  }
  // The two lists run in parallel: the mask at an index belongs to the address at the same index.
  std::vector<std::u16string> ips, masks;
  for (const InterfaceAddress* a : adapter.addresses) {
    ips.push_back(DottedAddress(a->address));
    masks.push_back(DottedAddress(a->mask));
  }
  if ((status = store.SetValue(key, u"IPAddress", Value::MultiSz(ips))) != ERROR_SUCCESS) return status;
  return store.SetValue(key, u"SubnetMask", Value::MultiSz(masks));
}

}  // namespace

DWORD ListInterfaceAddresses(std::vector<InterfaceAddress>* addresses) {
  std::map<AddressKey, bool> permanent;
  DWORD status = DumpAddressPermanence(&permanent);
  if (status != ERROR_SUCCESS) return status;

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoToWin32(errno);
  // Cleared only after both queries succeeded, so a failure leaves the caller's list as it was.
  addresses->clear();
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.label = i->ifa_name != nullptr ? i->ifa_name : "";
    std::memcpy(&a.address, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    std::memcpy(&a.mask, &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // An address added between the two lists is not in the dump: take it as fixed.
    const auto found = permanent.find(AddressKey{a.label, a.address, PrefixLength(a.mask)});
    a.permanent = found == permanent.end() || found->second;
    addresses->push_back(std::move(a));
  }
  freeifaddrs(list);
  return ERROR_SUCCESS;
}

// Uses the same grouping as WriteTcpipSettings, so for equal input the names and their order match
// the Route list.
std::vector<std::u16string> AdapterServiceNames(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::u16string> names;
  for (const auto& adapter : Adapters(addresses)) names.push_back(adapter.name);
  return names;
}

DWORD WriteTcpipSettings(Store& store, const std::vector<InterfaceAddress>& addresses) {
  KeyId hklm, services, linkage;
  DWORD status = store.RootKey(registry::Root::LocalMachine, &hklm);
  if (status != ERROR_SUCCESS) return status;
  if ((status = store.CreateKey(hklm, kServicesPath, &services)) != ERROR_SUCCESS) return status;
  if ((status = store.CreateKey(services, kLinkageSubkey, &linkage)) != ERROR_SUCCESS) return status;

  Value old_route;
  status = store.GetValue(linkage, u"Route", &old_route);
  if (status == ERROR_SUCCESS) {
    // Removes the previous fill's adapters first, so an interface that has since gone leaves no
    // key behind.
    for (const auto& name : OwnedRouteNames(old_route)) {
      if ((status = RemoveAdapterKey(store, services, name)) != ERROR_SUCCESS) return status;
    }
  } else if (status != ERROR_FILE_NOT_FOUND) {
    return status;
  }

  std::vector<std::u16string> route;
  for (const auto& adapter : Adapters(addresses)) {
    if ((status = WriteAdapter(store, services, adapter)) != ERROR_SUCCESS) return status;
    // The quotes are what OwnedRouteNames looks for at the next fill.
    route.push_back(u"\"" + adapter.name + u"\"");
  }
  // Without any non-loopback address this stores an empty list, replacing the old names.
  return store.SetValue(linkage, u"Route", Value::MultiSz(route));
}

// The addresses are read in full before the registry is touched, so a failed listing changes
// nothing there.
DWORD FillTcpipSettings(Store& store) {
  std::vector<InterfaceAddress> addresses;
  const DWORD status = ListInterfaceAddresses(&addresses);
  if (status != ERROR_SUCCESS) return status;
  return WriteTcpipSettings(store, addresses);
}

}  // namespace zhk::node
