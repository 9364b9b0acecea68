#include "tolvin/admin/verify.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin::verify {
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One answer as c-ares delivered it.
struct Reply {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string bytes;
};

void on_reply(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<Reply*>(arg);
  r->done = true;
  r->status = status;
  if (abuf && alen > 0) r->bytes.assign(reinterpret_cast<const char*>(abuf), alen);
}

}  // namespace

struct DnsVerifier::Impl {
  ares_channel channel = nullptr;
  // The same servers with every response handed back as it came, so that a
  // DS lookup can tell which response code it got; made on first use.
  ares_channel as_answered = nullptr;
  std::vector<ares_addr_port_node> servers;  // from the variable; none: the system's
  std::string error;
  mutable std::mutex mu;  // a channel serves one caller at a time
  ~Impl() {
    if (as_answered) ares_destroy(as_answered);
    if (channel) ares_destroy(channel);
  }
};

// A channel asking the servers (none: the system's configuration, with its
// search domains), with the c-ares flags.
static int open_channel(ares_channel* channel, std::vector<ares_addr_port_node> servers, int flags) {
  ares_options opts{};
  opts.flags = flags;
  int mask = flags != 0 ? ARES_OPT_FLAGS : 0;
  if (!servers.empty()) {
    opts.ndomains = 0;
    opts.domains = nullptr;
    mask |= ARES_OPT_DOMAINS;
  }
  int rc = ares_init_options(channel, &opts, mask);
  if (rc != ARES_SUCCESS || servers.empty()) return rc;
  for (std::size_t i = 0; i < servers.size(); ++i) servers[i].next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
  rc = ares_set_servers_ports(*channel, servers.data());
  if (rc != ARES_SUCCESS) ares_destroy(*channel);
  return rc;
}

DnsVerifier::DnsVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DnsVerifier::DnsVerifier(DnsVerifier&&) noexcept = default;
DnsVerifier& DnsVerifier::operator=(DnsVerifier&&) noexcept = default;
DnsVerifier::~DnsVerifier() = default;

bool DnsVerifier::ready() const noexcept { return impl_->channel != nullptr; }
const std::string& DnsVerifier::error() const noexcept { return impl_->error; }

DnsVerifier DnsVerifier::from_system() {
  namespace settings = core::settings;
  const auto value = settings::text(settings::kDnsProbeResolver);
  DnsVerifier verifier = build(value ? value->c_str() : nullptr);
  if (value && verifier.impl_->servers.empty())
    settings::warn(settings::kDnsProbeResolver.name, core::quoted(*value), "must list IP addresses",
                   settings::kDnsProbeResolver.fallback);
  return verifier;
}

DnsVerifier DnsVerifier::from_resolv_conf() { return build(nullptr); }

DnsVerifier DnsVerifier::build(const char* env) {
  library_init();
  auto impl = std::make_unique<Impl>();
  std::vector<ares_addr_port_node> nodes;
  if (env) {
    std::string_view rest(env);
    for (;;) {
      const auto comma = rest.find(',');
      const std::string piece = trim(rest.substr(0, comma));
      ares_addr_port_node n{};
      n.udp_port = 53;
      n.tcp_port = 53;
      if (inet_pton(AF_INET, piece.c_str(), &n.addr.addr4) == 1) {
        n.family = AF_INET;
        nodes.push_back(n);
      } else if (inet_pton(AF_INET6, piece.c_str(), &n.addr.addr6) == 1) {
        n.family = AF_INET6;
        nodes.push_back(n);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  impl->servers = nodes;
  int rc = open_channel(&impl->channel, impl->servers, 0);
  if (rc != ARES_SUCCESS) {
    impl->channel = nullptr;
    impl->error = ares_strerror(rc);
  }
  return DnsVerifier(std::move(impl));
}

// The answer to one query, waited for up to the timeout. The status is
// c-ares's: success, no such name, no data, or a failure.
static Reply run_query(ares_channel channel, const std::string& qname, int type, std::chrono::milliseconds timeout) {
  Reply result;
  ares_query(channel, qname.c_str(), ns_c_in, type, on_reply, &result);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!result.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      throw AdminError::dns("DNS query for " + qname + " timed out after " + std::to_string(timeout.count()) + " ms");
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back(pollfd{socks[i], ev, 0});
    }
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
    poll(fds.data(), fds.size(), wait_ms);
    if (fds.empty()) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return result;
}

std::vector<std::string> DnsVerifier::txt(std::string_view name, std::chrono::milliseconds timeout) const {
  if (!impl_->channel) throw AdminError::dns(impl_->error);
  std::lock_guard lock(impl_->mu);
  const std::string qname(name);
  const Reply reply = run_query(impl_->channel, qname, ns_t_txt, timeout);
  int status = reply.status;
  std::vector<std::string> texts;
  if (status == ARES_SUCCESS) {
    ares_txt_ext* head = nullptr;
    status = ares_parse_txt_reply_ext(reinterpret_cast<const unsigned char*>(reply.bytes.data()),
                                      static_cast<int>(reply.bytes.size()), &head);
    if (status == ARES_SUCCESS) {
      for (ares_txt_ext* t = head; t; t = t->next) {
        std::string piece(reinterpret_cast<const char*>(t->txt), t->length);
        if (t->record_start || texts.empty()) texts.push_back(std::move(piece));
        else texts.back() += piece;
      }
      ares_free_data(head);
    }
  }
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return {};
  if (status != ARES_SUCCESS)
    throw AdminError::dns("DNS query for " + qname + " failed: " + ares_strerror(status));
  return texts;
}

bool DnsVerifier::has_records(std::string_view name, int type, std::chrono::milliseconds timeout) const {
  if (!impl_->channel) throw AdminError::dns(impl_->error);
  std::lock_guard lock(impl_->mu);
  const std::string qname(name);
  const Reply reply = run_query(impl_->channel, qname, type, timeout);
  if (reply.status == ARES_SUCCESS) return true;  // c-ares reports an empty answer as no data
  if (reply.status == ARES_ENOTFOUND || reply.status == ARES_ENODATA) return false;
  throw AdminError::dns("DNS query for " + qname + " failed: " + ares_strerror(reply.status));
}

}  // namespace tolvin::admin::verify

namespace tolvin::admin::verify {
namespace {

constexpr int kTypeDs = 43;

// The query name of a domain, refused when it has no wire form.
std::string ds_query_name(std::string_view domain) {
  std::string_view rest = domain;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  const std::string shown = core::quoted(domain);
  if (rest.empty()) {
    if (domain.empty()) throw AdminError::dns("invalid DNS name " + shown + ": empty name");
    return ".";
  }
  if (rest.size() > 253) throw AdminError::dns("invalid DNS name " + shown + ": longer than 255 bytes");
  for (std::string_view labels = rest;;) {
    const size_t dot = labels.find('.');
    const size_t len = dot == std::string_view::npos ? labels.size() : dot;
    if (len == 0) throw AdminError::dns("invalid DNS name " + shown + ": empty label");
    if (len > 63) throw AdminError::dns("invalid DNS name " + shown + ": label longer than 63 bytes");
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  return std::string(rest);
}

std::string rcode_name(int rcode) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  return std::to_string(rcode);
}

std::string no_answer(int rcode) {
  return "DS lookup did not get an answer (rcode " + rcode_name(rcode) +
         "); this is \"could not look\", never \"not published\"";
}

// Reads a DNS message: its response code, and the data of its DS answers.
struct DsMessage {
  int rcode = 0;
  std::vector<std::string> ds;
};

DsMessage parse_ds_message(std::string_view m) {
  auto malformed = [] { return AdminError::dns("malformed DS answer"); };
  auto u16 = [&](size_t at) {
    if (at + 2 > m.size()) throw malformed();
    return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
  };
  // Past a name at `at`: labels, the root, or a compression pointer.
  auto skip_name = [&](size_t at) {
    for (;;) {
      if (at >= m.size()) throw malformed();
      const unsigned char len = static_cast<unsigned char>(m[at]);
      if (len == 0) return at + 1;
      if ((len & 0xC0) == 0xC0) return at + 2;
      if ((len & 0xC0) != 0) throw malformed();
      at += 1 + len;
    }
  };
  if (m.size() < 12) throw malformed();
  DsMessage out;
  out.rcode = static_cast<unsigned char>(m[3]) & 0x0F;
  const uint16_t questions = u16(4), answers = u16(6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    at = skip_name(at) + 4;
    if (at > m.size()) throw malformed();
  }
  for (uint16_t i = 0; i < answers; ++i) {
    at = skip_name(at);
    const uint16_t type = u16(at);
    const uint16_t rdlength = u16(at + 8);
    at += 10;
    if (at + rdlength > m.size()) throw malformed();
    if (type == kTypeDs) out.ds.emplace_back(m.substr(at, rdlength));
    at += rdlength;
  }
  return out;
}

}  // namespace

std::vector<std::string> DnsVerifier::probe_ds(std::string_view domain, std::chrono::milliseconds timeout) const {
  const std::string qname = ds_query_name(domain);
  if (!impl_->channel) throw AdminError::dns(impl_->error);
  std::lock_guard lock(impl_->mu);
  if (!impl_->as_answered) {
    const int rc = open_channel(&impl_->as_answered, impl_->servers, ARES_FLAG_NOCHECKRESP);
    if (rc != ARES_SUCCESS) {
      impl_->as_answered = nullptr;
      throw AdminError::dns(ares_strerror(rc));
    }
  }
  const Reply reply = run_query(impl_->as_answered, qname, kTypeDs, timeout);
  if (!reply.bytes.empty()) {
    // c-ares hands over the answer with its rcode for every response code.
    DsMessage message = parse_ds_message(reply.bytes);
    if (!message.ds.empty()) return std::move(message.ds);
    if (message.rcode == 0 || message.rcode == 3) return {};
    throw AdminError::dns(no_answer(message.rcode));
  }
  switch (reply.status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA: return {};
    // Every server answered so, and c-ares kept only the code.
    case ARES_EFORMERR: throw AdminError::dns(no_answer(1));
    case ARES_ESERVFAIL: throw AdminError::dns(no_answer(2));
    case ARES_ENOTIMP: throw AdminError::dns(no_answer(4));
    case ARES_EREFUSED: throw AdminError::dns(no_answer(5));
    default: throw AdminError::dns("DS query for " + qname + " failed: " + ares_strerror(reply.status));
  }
}

std::vector<uint16_t> DnsVerifier::probe_ds_tags(std::string_view domain) const { return ds_tags(probe_ds(domain)); }

std::vector<uint16_t> DnsVerifier::ds_tags(const std::vector<std::string>& ds_rdata) {
  std::vector<uint16_t> tags;
  for (const auto& rdata : ds_rdata)
    if (rdata.size() >= 2)
      tags.push_back(static_cast<uint16_t>((static_cast<unsigned char>(rdata[0]) << 8) |
                                           static_cast<unsigned char>(rdata[1])));
  return tags;
}

}  // namespace tolvin::admin::verify
