#include "server/state/cluster/nats_link.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/log/log.h"

namespace corvane::signal {
namespace {

constexpr int kMaxBuckets = 4;

// The host part of a URL, for logs: a URL may carry a password.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const auto at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace

struct NatsLink::Impl {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  kvStore* buckets[kMaxBuckets] = {};
  std::function<void(bool)> on_reachable;
  std::mutex subs_mutex;
  std::vector<natsSubscription*> subs;  // guarded by subs_mutex
  struct Subscriber {
    std::function<void(std::string_view)> on_message;
  };
  std::vector<std::unique_ptr<Subscriber>> subscribers;  // guarded by subs_mutex
  std::condition_variable completed_cv;
  std::size_t completed =
      0;  // subscriptions whose last callback has returned; guarded by subs_mutex
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::chrono::steady_clock::rep> disconnected_at{
      0};  // when the connection was lost last
  std::vector<std::thread> watchers;

  ~Impl() {
    stopping = true;
    for (auto& t : watchers) t.join();
    {
      std::lock_guard lock(subs_mutex);
      for (auto* s : subs) natsSubscription_Unsubscribe(s);
    }
    if (nc != nullptr) natsConnection_Close(nc);
    {
      // No subscriber may go while its callback still runs.
      std::unique_lock lock(subs_mutex);
      completed_cv.wait_for(lock, std::chrono::seconds(5),
                            [this] { return completed == subs.size(); });
      for (auto* s : subs) natsSubscription_Destroy(s);
    }
    for (auto* kv : buckets) {
      if (kv != nullptr) kvStore_Destroy(kv);
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
    if (opts != nullptr) natsOptions_Destroy(opts);
  }

  static void disconnected(natsConnection*, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    if (self->stopping) return;
    self->disconnected_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    log::warn("nats-disconnected");
    if (self->on_reachable) self->on_reachable(false);
  }
  static void reconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    self->reconnects.fetch_add(1);
    char url[256] = {};
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    log::info("nats-reconnected", {{"server", host_of(url)}});
    if (self->on_reachable) self->on_reachable(true);
  }
  static void on_error(natsConnection*, natsSubscription*, natsStatus err, void*) {
    log::warn("nats-error", {{"error", natsStatus_GetText(err)}});
  }
};

NatsLink::NatsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsLink::~NatsLink() = default;

std::expected<std::unique_ptr<NatsLink>, std::string> NatsLink::connect(
    const ClusterOptions& o, std::function<void(bool)> on_reachable) {
  auto impl = std::make_unique<Impl>();
  impl->on_reachable = std::move(on_reachable);
  auto check = [](natsStatus s, const char* what) -> std::optional<std::string> {
    if (s == NATS_OK) return std::nullopt;
    return std::string(what) + ": " + natsStatus_GetText(s);
  };
  if (natsOptions_Create(&impl->opts) != NATS_OK) return std::unexpected("NATS options");
  natsOptions* opts = impl->opts;
  std::vector<const char*> urls;
  for (const auto& u : o.nats_urls) urls.push_back(u.c_str());
  const std::string name = "corvane-signal " + o.node_name;
  std::optional<std::string> error;
  if (!error)
    error = check(natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size())),
                  "NATS servers");
  if (!error) error = check(natsOptions_SetName(opts, name.c_str()), "NATS name");
  // Keep trying for ever, quickly: the node is unhealthy meanwhile, and
  // another server of the cluster usually answers at once.
  if (!error) error = check(natsOptions_SetMaxReconnect(opts, -1), "NATS reconnect");
  if (!error) error = check(natsOptions_SetReconnectWait(opts, 250), "NATS reconnect wait");
  // A server that stops answering is noticed within about two seconds.
  if (!error) error = check(natsOptions_SetPingInterval(opts, 1000), "NATS ping interval");
  if (!error) error = check(natsOptions_SetMaxPingsOut(opts, 2), "NATS pings");
  if (!error) error = check(natsOptions_SetTimeout(opts, 2000), "NATS timeout");
  // Relays leave in batches; a large buffer lets one write carry many.
  if (!error) error = check(natsOptions_SetIOBufSize(opts, 256 * 1024), "NATS buffer");
  if (!error) error = check(natsOptions_SetReconnectBufSize(opts, 16 * 1024 * 1024), "NATS buffer");
  if (!error)
    error = check(natsOptions_SetDisconnectedCB(opts, &Impl::disconnected, impl.get()),
                  "NATS callback");
  if (!error)
    error =
        check(natsOptions_SetReconnectedCB(opts, &Impl::reconnected, impl.get()), "NATS callback");
  if (!error)
    error = check(natsOptions_SetErrorHandler(opts, &Impl::on_error, impl.get()), "NATS callback");
  if (!error && !o.creds_file.empty()) {
    error = check(natsOptions_SetUserCredentialsFromFiles(opts, o.creds_file.c_str(), nullptr),
                  "NATS credentials file");
  }
  bool tls = !o.ca_file.empty() || !o.cert_file.empty();
  for (const auto& u : o.nats_urls) tls = tls || u.starts_with("tls://");
  if (!error && tls) {
    // Certificates are always checked: the system's trust unless a CA
    // file is given.
    error = check(natsOptions_SetSecure(opts, true), "NATS TLS");
    if (!error && !o.ca_file.empty()) {
      error = check(natsOptions_LoadCATrustedCertificates(opts, o.ca_file.c_str()), "NATS CA file");
    }
    if (!error && !o.cert_file.empty()) {
      error =
          check(natsOptions_LoadCertificatesChain(opts, o.cert_file.c_str(), o.key_file.c_str()),
                "NATS client certificate");
    }
  }
  if (error) return std::unexpected(*error);
  // Nodes and NATS servers often start together: give NATS some seconds.
  natsStatus connected = NATS_OK;
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    connected = natsConnection_Connect(&impl->nc, opts);
    if (connected == NATS_OK) break;
  }
  if (auto e = check(connected, "cannot reach NATS")) return std::unexpected(*e);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 2000;
  if (auto e = check(natsConnection_JetStream(&impl->js, impl->nc, &jo), "JetStream")) {
    return std::unexpected(*e);
  }
  char url[256] = {};
  natsConnection_GetConnectedUrl(impl->nc, url, sizeof url);
  log::info("nats-connected", {{"server", host_of(url)}, {"node", o.node_name}});
  return std::unique_ptr<NatsLink>(new NatsLink(std::move(impl)));
}

bool NatsLink::publish(const std::string& subject, std::string_view bytes) {
  return natsConnection_Publish(impl_->nc, subject.c_str(), bytes.data(),
                                static_cast<int>(bytes.size())) == NATS_OK;
}

bool NatsLink::subscribe(const std::string& subject,
                         std::function<void(std::string_view)> on_message) {
  std::lock_guard lock(impl_->subs_mutex);
  auto subscriber = std::make_unique<Impl::Subscriber>(Impl::Subscriber{std::move(on_message)});
  natsSubscription* sub = nullptr;
  auto cb = [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* s = static_cast<Impl::Subscriber*>(closure);
    s->on_message(std::string_view(natsMsg_GetData(msg),
                                   static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
  };
  if (natsConnection_Subscribe(&sub, impl_->nc, subject.c_str(), cb, subscriber.get()) != NATS_OK)
    return false;
  // A burst must wait in the queue, not be dropped: what arrives here are
  // relays and pairing steps.
  natsSubscription_SetPendingLimits(sub, -1, 1024 * 1024 * 1024);
  natsSubscription_SetOnCompleteCB(
      sub,
      [](void* closure) {
        auto* impl = static_cast<Impl*>(closure);
        std::lock_guard lock(impl->subs_mutex);
        ++impl->completed;
        impl->completed_cv.notify_all();
      },
      impl_.get());
  impl_->subs.push_back(sub);
  impl_->subscribers.push_back(std::move(subscriber));
  return true;
}

bool NatsLink::open_bucket(int bucket, const std::string& name, std::chrono::seconds max_age,
                           bool memory, int replicas) {
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = name.c_str();
  cfg.History = 1;
  cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(max_age)
                .count();  // as JetStream takes it
  cfg.StorageType = memory ? js_MemoryStorage : js_FileStorage;
  cfg.Replicas = replicas;
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, impl_->js, name.c_str());
  if (s != NATS_OK) {
    s = js_CreateKeyValue(&kv, impl_->js, &cfg);
  }
  if (s != NATS_OK) {
    const char* detail = nats_GetLastError(nullptr);
    log::warn("nats-bucket-failed",
              {{"bucket", name}, {"error", detail != nullptr ? detail : natsStatus_GetText(s)}});
    return false;
  }
  impl_->buckets[bucket] = kv;
  return true;
}

namespace {
// JetStream refused a write because the key's last revision was not the
// one expected (compare-and-set lost), as opposed to any other refusal.
bool lost_compare_and_set(natsStatus s) {
  if (s != NATS_ERR) return false;
  const char* text = nats_GetLastError(nullptr);
  return text != nullptr &&
         std::string_view(text).find("wrong last sequence") != std::string_view::npos;
}

// While JetStream elects a new leader for a bucket (one of its servers went
// away), its requests time out, find no responder or are refused as
// unavailable for some seconds: they are tried again for up to ten.
// A request waits for a connection that is being moved to another server,
// but not on a node cut off for longer than that takes: such a node must
// not keep its workers waiting on every request.
constexpr auto kRetryFor = std::chrono::seconds(10);

template <typename Call>
natsStatus with_retries(NatsLink::Impl& impl, Call&& call) {
  const auto until = std::chrono::steady_clock::now() + kRetryFor;
  for (;;) {
    if (natsConnection_Status(impl.nc) != NATS_CONN_STATUS_CONNECTED) {
      const auto since = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(impl.disconnected_at.load()));
      const auto now = std::chrono::steady_clock::now();
      if (now - since >= kRetryFor || now >= until) return NATS_CONNECTION_DISCONNECTED;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const natsStatus s = call();
    if (s == NATS_OK || s == NATS_NOT_FOUND || lost_compare_and_set(s)) return s;
    if (s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS && s != NATS_ERR) return s;
    if (std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

NatsLink::KvStatus kv_status(natsStatus s) {
  if (s == NATS_OK) return NatsLink::KvStatus::kOk;
  if (s == NATS_NOT_FOUND) return NatsLink::KvStatus::kNotFound;
  if (lost_compare_and_set(s)) return NatsLink::KvStatus::kConflict;
  return NatsLink::KvStatus::kUnavailable;
}
}  // namespace

NatsLink::KvStatus NatsLink::kv_create(int bucket, const std::string& key, std::string_view value,
                                       std::uint64_t* revision) {
  std::uint64_t rev = 0;
  auto s = kv_status(with_retries(*impl_, [&] {
    return kvStore_Create(&rev, impl_->buckets[bucket], key.c_str(), value.data(),
                          static_cast<int>(value.size()));
  }));
  if (revision != nullptr) *revision = rev;
  return s;
}

NatsLink::KvStatus NatsLink::kv_update(int bucket, const std::string& key, std::string_view value,
                                       std::uint64_t last, std::uint64_t* revision) {
  std::uint64_t rev = 0;
  auto s = kv_status(with_retries(*impl_, [&] {
    return kvStore_Update(&rev, impl_->buckets[bucket], key.c_str(), value.data(),
                          static_cast<int>(value.size()), last);
  }));
  if (revision != nullptr) *revision = rev;
  return s;
}

NatsLink::KvStatus NatsLink::kv_put(int bucket, const std::string& key, std::string_view value) {
  std::uint64_t rev = 0;
  return kv_status(with_retries(*impl_, [&] {
    return kvStore_Put(&rev, impl_->buckets[bucket], key.c_str(), value.data(),
                       static_cast<int>(value.size()));
  }));
}

NatsLink::KvStatus NatsLink::kv_get(int bucket, const std::string& key, KvEntry& entry) {
  kvEntry* e = nullptr;
  const natsStatus s =
      with_retries(*impl_, [&] { return kvStore_Get(&e, impl_->buckets[bucket], key.c_str()); });
  if (s != NATS_OK) return s == NATS_NOT_FOUND ? KvStatus::kNotFound : KvStatus::kUnavailable;
  entry.value.assign(static_cast<const char*>(kvEntry_Value(e)),
                     static_cast<std::size_t>(kvEntry_ValueLen(e)));
  entry.revision = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  return KvStatus::kOk;
}

NatsLink::KvStatus NatsLink::kv_delete(int bucket, const std::string& key) {
  return kv_status(
      with_retries(*impl_, [&] { return kvStore_Delete(impl_->buckets[bucket], key.c_str()); }));
}

void NatsLink::watch(int bucket, std::function<void(std::string_view, std::string_view)> on_entry) {
  Impl* impl = impl_.get();
  impl->watchers.emplace_back([impl, bucket, on_entry = std::move(on_entry)] {
    while (!impl->stopping) {
      kvWatcher* w = nullptr;
      if (kvStore_WatchAll(&w, impl->buckets[bucket], nullptr) != NATS_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        continue;
      }
      // Starting over: what was known may have changed while NATS was out
      // of reach.
      on_entry({}, {});
      const std::uint64_t generation = impl->reconnects.load();
      while (!impl->stopping && impl->reconnects.load() == generation) {
        kvEntry* e = nullptr;
        const natsStatus s = kvWatcher_Next(&e, w, 250);
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) break;
        if (e == nullptr) continue;  // the present values are all in
        const std::string_view key = kvEntry_Key(e);
        if (kvEntry_Operation(e) == kvOp_Put) {
          on_entry(key, std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                         static_cast<std::size_t>(kvEntry_ValueLen(e))));
        } else {
          on_entry(key, std::string_view("", 0));
        }
        kvEntry_Destroy(e);
      }
      kvWatcher_Stop(w);
      kvWatcher_Destroy(w);
    }
  });
}

}  // namespace corvane::signal
