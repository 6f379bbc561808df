#include "server/cluster_state.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "server/nats_link.h"

namespace corvane::signal {
namespace {

constexpr int kPresence = 0;
constexpr int kCodes = 1;
constexpr std::uint32_t kCodeSpace = 100'000'000;
constexpr int kCodeDraws = 32;
// A batch for one node is sent once it is this large, or at the next
// flush, whichever comes first.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr const char* kHeartbeatSubject = "corvane.heartbeat";

std::string code_text(std::uint32_t code) {
  std::string text = std::to_string(code);
  return std::string(8 - text.size(), '0') + text;
}

void put_u8(std::string& s, std::uint8_t v) { s.push_back(static_cast<char>(v)); }
void put_u32(std::string& s, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  s.append(b, 4);
}
void put_u64(std::string& s, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  s.append(b, 8);
}
void put_str(std::string& s, std::string_view v) {
  put_u32(s, static_cast<std::uint32_t>(v.size()));
  s.append(v);
}
void put_ref(std::string& s, ConnRef r) {
  put_u32(s, r.shard);
  put_u64(s, r.id);
}

// Reads what put_* wrote; a short or malformed input leaves ok false and
// zeros.
struct Reader {
  std::string_view s;
  bool ok = true;
  bool take(void* out, std::size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      std::memset(out, 0, n);
      return false;
    }
    std::memcpy(out, s.data(), n);
    s.remove_prefix(n);
    return true;
  }
  std::uint8_t u8() {
    std::uint8_t v;
    take(&v, 1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v;
    take(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v;
    take(&v, 8);
    return v;
  }
  std::string_view str() {
    const std::uint32_t n = u32();
    if (!ok || s.size() < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
  ConnRef ref(std::uint32_t node) {
    ConnRef r;
    r.shard = u32();
    r.id = u64();
    r.node = node;
    return r;
  }
};

// "STATE OWNER EXPIRES_MS" of a code.
struct CodeValue {
  std::string_view state;
  std::string_view owner;
  std::int64_t expires_ms = 0;
};
std::optional<CodeValue> parse_code(std::string_view v) {
  const auto a = v.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = v.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  CodeValue c;
  c.state = v.substr(0, a);
  c.owner = v.substr(a + 1, b - a - 1);
  const auto rest = v.substr(b + 1);
  if (std::from_chars(rest.data(), rest.data() + rest.size(), c.expires_ms).ec != std::errc()) {
    return std::nullopt;
  }
  return c;
}
std::string code_value(std::string_view state, std::string_view owner, std::int64_t expires_ms) {
  return std::string(state) + " " + std::string(owner) + " " + std::to_string(expires_ms);
}

}  // namespace

ClusterSignalState::ClusterSignalState(const ClusterOptions& options, StateLimits limits, Clock& clock,
                                       std::function<std::uint32_t(std::uint32_t)> random_below)
    : options_(options),
      limits_(limits),
      clock_(clock),
      random_below_(random_below),
      joins_by_device_(limits.joins_per_device_per_minute),
      joins_by_address_(limits.joins_per_address_per_minute),
      creates_by_device_(limits.creates_per_device_per_minute),
      creates_by_address_(limits.creates_per_address_per_minute),
      admission_(limits, clock, random_below) {
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    incarnation_.push_back(kHex[b >> 4]);
    incarnation_.push_back(kHex[b & 15]);
  }
  self_value_prefix_ = options.node_name + " " + incarnation_ + " ";
  heartbeat_text_ = options.node_name + " " + incarnation_;
  nodes_[0].name = options.node_name;
  nodes_[0].incarnation = incarnation_;
  out_.resize(kMaxNodes);
}

ClusterSignalState::~ClusterSignalState() { stop(); }

std::expected<std::unique_ptr<ClusterSignalState>, std::string> ClusterSignalState::create(
    const ClusterOptions& options, StateLimits limits, Clock& clock,
    std::function<std::uint32_t(std::uint32_t)> random_below) {
  std::unique_ptr<ClusterSignalState> self(
      new ClusterSignalState(options, limits, clock, std::move(random_below)));
  ClusterSignalState* raw = self.get();
  auto link = NatsLink::connect(options, [raw](bool reachable) {
    if (!reachable) {
      raw->unreachable_since_ms_.store(raw->steady_ms(), std::memory_order_relaxed);
    }
    raw->reachable_.store(reachable, std::memory_order_relaxed);
  });
  if (!link) return std::unexpected(link.error());
  self->link_ = std::move(*link);
  // A code outlives its four minutes by a pending request's 45 s; the
  // bucket forgets anything older by itself.
  const auto code_age = std::chrono::duration_cast<std::chrono::seconds>(
      limits.code_lifetime + limits.request_lifetime + std::chrono::seconds(30));
  // A NATS cluster that is starting too has no JetStream leader for its
  // first seconds.
  bool open = false;
  for (int attempt = 0; attempt < 60 && !open; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    open = self->link_->open_bucket(kPresence, "corvane-presence", std::chrono::seconds(0), true,
                                    options.replicas) &&
           self->link_->open_bucket(kCodes, "corvane-codes", code_age, false, options.replicas);
  }
  if (!open) {
    return std::unexpected("cannot open the JetStream buckets (is JetStream enabled on the NATS servers?)");
  }
  return self;
}

void ClusterSignalState::start(ClusterSink& sink) {
  sink_ = &sink;
  link_->subscribe("corvane.node." + options_.node_name + "." + incarnation_,
                   [this](std::string_view batch) { on_batch(batch); });
  link_->subscribe(kHeartbeatSubject, [this](std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return;
    const std::uint32_t i = node_index(text.substr(0, space), text.substr(space + 1));
    if (i == 0 || i >= kMaxNodes) return;
    nodes_[i].last_heard_ms.store(steady_ms(), std::memory_order_relaxed);
    if (nodes_[i].gone.exchange(false, std::memory_order_relaxed)) {
      spdlog::info("event=node-back node={}", nodes_[i].name);
    }
  });
  link_->watch(kPresence, [this](std::string_view key, std::string_view value) { on_presence(key, value); });
  heartbeat_ = std::thread([this] { heartbeat_loop(); });
  spdlog::info("event=cluster-joined node={} incarnation={}", options_.node_name, incarnation_);
}

void ClusterSignalState::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  link_.reset();
}

std::int64_t ClusterSignalState::steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now().time_since_epoch())
      .count();
}

std::chrono::milliseconds ClusterSignalState::unreachable_for() const {
  if (reachable()) return std::chrono::milliseconds(0);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       clock_.monotonic_now().time_since_epoch())
                       .count();
  return std::chrono::milliseconds(now - unreachable_since_ms_.load(std::memory_order_relaxed));
}

// ---- Nodes ------------------------------------------------------------------

std::uint32_t ClusterSignalState::node_index(std::string_view name, std::string_view incarnation) {
  if (name == options_.node_name && incarnation == incarnation_) return 0;
  std::string key = std::string(name) + " " + std::string(incarnation);
  std::lock_guard lock(nodes_mutex_);
  if (auto it = node_of_.find(key); it != node_of_.end()) return it->second;
  std::uint32_t index = node_count_.load();
  if (index >= kMaxNodes) {
    // Every slot has been used by some start of some node: take one whose
    // node has long gone.
    index = kMaxNodes;
    for (std::uint32_t i = 1; i < kMaxNodes; ++i) {
      if (nodes_[i].gone.load() && steady_ms() - nodes_[i].last_heard_ms.load() > 60'000) {
        index = i;
        break;
      }
    }
    if (index == kMaxNodes) return kMaxNodes;
    node_of_.erase(nodes_[index].name + " " + nodes_[index].incarnation);
  } else {
    node_count_.store(index + 1);
  }
  Node& n = nodes_[index];
  n.name = std::string(name);
  n.incarnation = std::string(incarnation);
  n.subject = "corvane.node." + n.name + "." + n.incarnation;
  // A node learnt of through its devices has until the timeout to be
  // heard.
  n.last_heard_ms.store(steady_ms());
  n.gone.store(false);
  node_of_.emplace(std::move(key), index);
  return index;
}

bool ClusterSignalState::node_alive(std::uint32_t index) {
  if (index == 0) return true;
  if (index >= kMaxNodes) return false;
  const Node& n = nodes_[index];
  return !n.gone.load(std::memory_order_relaxed) &&
         steady_ms() - n.last_heard_ms.load(std::memory_order_relaxed) <= options_.node_timeout.count();
}

void ClusterSignalState::heartbeat_loop() {
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    lock.unlock();
    link_->publish(kHeartbeatSubject, heartbeat_text_);
    const std::uint32_t count = node_count_.load();
    for (std::uint32_t i = 1; i < count; ++i) {
      Node& n = nodes_[i];
      if (n.gone.load() || steady_ms() - n.last_heard_ms.load() <= options_.node_timeout.count()) continue;
      if (!n.gone.exchange(true)) node_gone(i);
    }
    resend_joins();
    flush();
    lock.lock();
    stop_cv_.wait_for(lock, options_.heartbeat, [this] { return stopping_; });
  }
}

void ClusterSignalState::node_gone(std::uint32_t index) {
  spdlog::warn("event=node-gone node={}", nodes_[index].name);
  std::vector<std::string> held;
  {
    std::lock_guard lock(presence_mutex_);
    for (auto it = where_.begin(); it != where_.end();) {
      if (it->second.node == index) {
        held.push_back(it->first);
        it = where_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // One node clears the shared entries: the first by name of those that
  // are alive. Claims do not wait for it; they take over entries of gone
  // nodes themselves.
  bool first = true;
  {
    std::lock_guard lock(nodes_mutex_);
    const std::uint32_t count = node_count_.load();
    for (std::uint32_t i = 1; i < count; ++i) {
      if (node_alive(i) && nodes_[i].name < options_.node_name) first = false;
    }
  }
  if (first && reachable()) {
    for (const auto& fp : held) {
      NatsLink::KvEntry e;
      if (link_->kv_get(kPresence, fp, e) != NatsLink::KvStatus::kOk) continue;
      auto holder = parse_presence(e.value);
      if (holder && holder->node == index) link_->kv_update(kPresence, fp, "", e.revision, nullptr);
    }
  }
  Outbox out;
  {
    std::lock_guard lock(pairing_mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto next = std::next(it);
      if (it->second.joiner_conn.node == index) {
        out.push_back({it->second.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
        end_request(it, true);
      }
      it = next;
    }
    for (auto it = joins_.begin(); it != joins_.end();) {
      if (it->second.owner_node == index) {
        out.push_back({it->second.joiner_conn, write_pairing_error(it->second.request_id, "peer-unavailable")});
        it = joins_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (sink_ != nullptr) sink_->deliver(out);
}

// ---- Batches between nodes ---------------------------------------------------

void ClusterSignalState::append_record(std::uint32_t node, Record kind, std::string_view body) {
  if (node == 0 || node >= kMaxNodes) return;
  std::lock_guard lock(out_mutex_);
  std::string& batch = out_[node];
  if (batch.empty()) {
    put_str(batch, options_.node_name);
    put_str(batch, incarnation_);
  }
  put_u8(batch, static_cast<std::uint8_t>(kind));
  put_str(batch, body);
  if (batch.size() >= kBatchBytes) {
    link_->publish(nodes_[node].subject, batch);
    batch.clear();
  }
}

void ClusterSignalState::flush() {
  std::lock_guard lock(out_mutex_);
  const std::uint32_t count = node_count_.load();
  for (std::uint32_t i = 1; i < count; ++i) {
    if (out_[i].empty()) continue;
    link_->publish(nodes_[i].subject, out_[i]);
    out_[i].clear();
    // Keep a moderate buffer after a burst.
    if (out_[i].capacity() > 4 * kBatchBytes) std::string().swap(out_[i]);
  }
}

void ClusterSignalState::send_relay(ConnRef to, ConnRef from, std::string_view frame) {
  thread_local std::string body;
  body.clear();
  put_ref(body, to);
  put_ref(body, from);
  body.append(frame);
  append_record(to.node, Record::kRelay, body);
}

void ClusterSignalState::send_text(ConnRef to, std::string_view frame) {
  std::string body;
  put_ref(body, to);
  body.append(frame);
  append_record(to.node, Record::kText, body);
}

void ClusterSignalState::send_probe(ConnRef holder, ConnRef waiter) {
  std::string body;
  put_ref(body, holder);
  put_ref(body, waiter);
  append_record(holder.node, Record::kProbe, body);
}

void ClusterSignalState::send_probe_result(ConnRef waiter, ConnRef holder, bool alive) {
  std::string body;
  put_ref(body, waiter);
  put_ref(body, holder);
  put_u8(body, alive ? 1 : 0);
  append_record(waiter.node, Record::kProbeResult, body);
}

void ClusterSignalState::send_replaced(ConnRef conn) {
  std::string body;
  put_ref(body, conn);
  append_record(conn.node, Record::kReplaced, body);
}

void ClusterSignalState::on_batch(std::string_view batch) {
  Reader r{batch};
  const auto name = r.str();
  const auto incarnation = r.str();
  if (!r.ok) return;
  const std::uint32_t from = node_index(name, incarnation);
  if (from == 0 || from >= kMaxNodes) return;
  Outbox out;
  while (r.ok && !r.s.empty()) {
    const auto kind = static_cast<Record>(r.u8());
    const auto body = r.str();
    if (!r.ok) break;
    on_record(from, kind, body, out);
  }
  if (!out.empty()) sink_->deliver(out);
  flush();
}

void ClusterSignalState::on_record(std::uint32_t from, Record kind, std::string_view body, Outbox& out) {
  Reader r{body};
  switch (kind) {
    case Record::kRelay: {
      const ConnRef to = r.ref(0);
      const ConnRef sender = r.ref(from);
      if (r.ok) sink_->relay_in(to, sender, r.s);
      return;
    }
    case Record::kText: {
      const ConnRef to = r.ref(0);
      if (r.ok) sink_->text_in(to, r.s);
      return;
    }
    case Record::kProbe: {
      const ConnRef holder = r.ref(0);
      const ConnRef waiter = r.ref(from);
      if (r.ok) sink_->probe_in(holder, waiter);
      return;
    }
    case Record::kProbeResult: {
      const ConnRef waiter = r.ref(0);
      const ConnRef holder = r.ref(from);
      const bool alive = r.u8() != 0;
      if (r.ok) sink_->probe_result_in(waiter, holder, alive);
      return;
    }
    case Record::kReplaced: {
      const ConnRef conn = r.ref(0);
      if (r.ok) sink_->replaced_in(conn);
      return;
    }
    case Record::kPairJoin: {
      std::lock_guard lock(pairing_mutex_);
      on_pair_join(from, body, out);
      return;
    }
    case Record::kPairEnd: {
      const auto joiner = r.str();
      const auto request_id = r.str();
      if (!r.ok) return;
      std::lock_guard lock(pairing_mutex_);
      if (auto it = joins_.find(std::string(joiner));
          it != joins_.end() && it->second.request_id == request_id) {
        joins_.erase(it);
      }
      return;
    }
    case Record::kPairAck: {
      const auto joiner = r.str();
      const auto request_id = r.str();
      if (!r.ok) return;
      std::lock_guard lock(pairing_mutex_);
      if (auto it = joins_.find(std::string(joiner)); it != joins_.end() && it->second.request_id == request_id) {
        it->second.acknowledged = true;
        std::string().swap(it->second.body);
      }
      return;
    }
    case Record::kJoinerGone: {
      const auto request_id = r.str();
      if (!r.ok) return;
      std::lock_guard lock(pairing_mutex_);
      auto it = requests_.find(std::string(request_id));
      if (it == requests_.end() || it->second.joiner_conn.node != from) return;
      out.push_back({it->second.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it, true);
      return;
    }
  }
}

// ---- Presence ---------------------------------------------------------------

std::string ClusterSignalState::presence_value(ConnRef conn) const {
  return self_value_prefix_ + std::to_string(conn.shard) + " " + std::to_string(conn.id);
}

std::optional<ConnRef> ClusterSignalState::parse_presence(std::string_view value) {
  const auto a = value.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = value.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto c = value.find(' ', b + 1);
  if (c == std::string_view::npos) return std::nullopt;
  ConnRef ref;
  const auto shard = value.substr(b + 1, c - b - 1);
  const auto id = value.substr(c + 1);
  if (std::from_chars(shard.data(), shard.data() + shard.size(), ref.shard).ec != std::errc() ||
      std::from_chars(id.data(), id.data() + id.size(), ref.id).ec != std::errc()) {
    return std::nullopt;
  }
  ref.node = node_index(value.substr(0, a), value.substr(a + 1, b - a - 1));
  if (ref.node >= kMaxNodes) return std::nullopt;
  return ref;
}

void ClusterSignalState::on_presence(std::string_view key, std::string_view value) {
  if (key.empty()) {
    // Starting over: forget what other nodes held; the present entries
    // follow at once.
    std::lock_guard lock(presence_mutex_);
    std::erase_if(where_, [](const auto& e) { return e.second.node != 0; });
    return;
  }
  std::optional<ConnRef> holder;
  if (!value.empty()) holder = parse_presence(value);
  std::lock_guard lock(presence_mutex_);
  auto it = where_.find(key);
  if (!holder) {
    // Our own entries come and go with our own connections, whatever the
    // order in which their changes come back to us.
    if (it != where_.end() && it->second.node != 0) where_.erase(it);
    return;
  }
  if (holder->node == 0) return;
  if (it == where_.end()) {
    where_.emplace(std::string(key), *holder);
  } else {
    if (it->second.node == 0) {
      if (auto rec = local_records_.find(key); rec != local_records_.end()) local_records_.erase(rec);
    }
    it->second = *holder;  // another node took the device over
  }
}

std::optional<ConnRef> ClusterSignalState::claim(const DeviceRecord& device, ConnRef conn) {
  const ConnRef unreachable{0, 0, kUnreachableNode};
  const std::string value = presence_value(conn);
  const std::string& fp = device.fingerprint;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto s = link_->kv_create(kPresence, fp, value, nullptr);
    if (s == NatsLink::KvStatus::kUnavailable) return unreachable;
    if (s != NatsLink::KvStatus::kOk) {
      NatsLink::KvEntry e;
      s = link_->kv_get(kPresence, fp, e);
      if (s == NatsLink::KvStatus::kNotFound) continue;
      if (s != NatsLink::KvStatus::kOk) return unreachable;
      auto holder = e.value.empty() ? std::nullopt : parse_presence(e.value);
      // Our own entry is a write whose answer was lost and that was tried
      // again: it stands.
      const bool ours = holder && *holder == conn;
      if (holder && !ours && node_alive(holder->node)) return holder;
      if (!ours) {
        // Free, or held by a node that is gone.
        s = link_->kv_update(kPresence, fp, value, e.revision, nullptr);
        if (s == NatsLink::KvStatus::kUnavailable) return unreachable;
        if (s != NatsLink::KvStatus::kOk) continue;
      }
    }
    std::lock_guard lock(presence_mutex_);
    where_.insert_or_assign(fp, conn);
    local_records_.insert_or_assign(fp, device);
    return std::nullopt;
  }
  return unreachable;
}

bool ClusterSignalState::take_over(const DeviceRecord& device, ConnRef old_conn, ConnRef new_conn,
                                   Outbox& out) {
  NatsLink::KvEntry e;
  if (link_->kv_get(kPresence, device.fingerprint, e) != NatsLink::KvStatus::kOk) return false;
  auto holder = e.value.empty() ? std::nullopt : parse_presence(e.value);
  if (!holder || !(*holder == old_conn)) return false;
  if (link_->kv_update(kPresence, device.fingerprint, presence_value(new_conn), e.revision, nullptr) !=
      NatsLink::KvStatus::kOk) {
    return false;
  }
  {
    std::lock_guard lock(presence_mutex_);
    where_.insert_or_assign(device.fingerprint, new_conn);
    local_records_.insert_or_assign(device.fingerprint, device);
  }
  if (old_conn.node == 0) {
    std::lock_guard lock(pairing_mutex_);
    end_requests_of(old_conn, out);
  }
  return true;
}

void ClusterSignalState::release(std::string_view fingerprint, ConnRef conn, Outbox& out) {
  if (!fingerprint.empty()) {
    bool held = false;
    {
      std::lock_guard lock(presence_mutex_);
      auto it = where_.find(fingerprint);
      if (it != where_.end() && it->second == conn) {
        where_.erase(it);
        if (auto rec = local_records_.find(fingerprint); rec != local_records_.end()) local_records_.erase(rec);
        held = true;
      }
    }
    if (held) {
      const std::string key(fingerprint);
      NatsLink::KvEntry e;
      if (link_->kv_get(kPresence, key, e) == NatsLink::KvStatus::kOk && e.value == presence_value(conn)) {
        link_->kv_update(kPresence, key, "", e.revision, nullptr);
      }
    }
  }
  std::lock_guard lock(pairing_mutex_);
  end_requests_of(conn, out);
}

std::optional<ConnRef> ClusterSignalState::find(std::string_view fingerprint) {
  std::lock_guard lock(presence_mutex_);
  auto it = where_.find(fingerprint);
  if (it == where_.end() || !node_alive(it->second.node)) return std::nullopt;
  return it->second;
}

std::size_t ClusterSignalState::device_count() {
  std::lock_guard lock(presence_mutex_);
  return local_records_.size();
}

// ---- Pairing ----------------------------------------------------------------

void ClusterSignalState::tell_joiner_end(const Request& r, std::string_view request_id) {
  if (r.joiner_conn.node == 0) {
    if (auto it = joins_.find(r.joiner.fingerprint); it != joins_.end() && it->second.request_id == request_id) {
      joins_.erase(it);
    }
    return;
  }
  std::string body;
  put_str(body, r.joiner.fingerprint);
  put_str(body, request_id);
  append_record(r.joiner_conn.node, Record::kPairEnd, body);
}

void ClusterSignalState::end_request(std::unordered_map<std::string, Request>::iterator it, bool code_used) {
  const Request& r = it->second;
  ended_.insert_or_assign(it->first, clock_.monotonic_now() + limits_.request_lifetime);
  release_code(r.code, code_used);
  tell_joiner_end(r, it->first);
  if (auto p = pending_of_owner_.find(r.owner.fingerprint); p != pending_of_owner_.end()) {
    if (--p->second == 0) pending_of_owner_.erase(p);
  }
  requests_.erase(it);
}

// A code that was taken for a request is used up when the request ends;
// one whose request never started is offered again.
void ClusterSignalState::release_code(const std::string& code, bool used) {
  const std::string key = "c." + code;
  if (used) {
    link_->kv_delete(kCodes, key);
    return;
  }
  NatsLink::KvEntry e;
  if (link_->kv_get(kCodes, key, e) != NatsLink::KvStatus::kOk) return;
  auto c = parse_code(e.value);
  if (!c || c->state != "pending") return;
  link_->kv_update(kCodes, key, code_value("live", c->owner, c->expires_ms), e.revision, nullptr);
}

void ClusterSignalState::end_requests_of(ConnRef conn, Outbox& out) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (it->second.owner_conn == conn) {
      out.push_back({it->second.joiner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it, true);
    } else if (it->second.joiner_conn == conn) {
      out.push_back({it->second.owner_conn, write_pairing_error(it->first, "peer-unavailable")});
      end_request(it, true);
    }
    it = next;
  }
  for (auto it = joins_.begin(); it != joins_.end();) {
    if (it->second.joiner_conn == conn && it->second.owner_node != 0) {
      std::string body;
      put_str(body, it->second.request_id);
      append_record(it->second.owner_node, Record::kJoinerGone, body);
      it = joins_.erase(it);
    } else {
      ++it;
    }
  }
}

void ClusterSignalState::create_code(const DeviceRecord& owner, ConnRef conn, std::string_view address,
                                     std::string_view request_id, Outbox& out) {
  auto fail = [&](std::string_view code) { out.push_back({conn, write_pairing_error(request_id, code)}); };
  {
    std::lock_guard lock(pairing_mutex_);
    const SteadyTime now = clock_.monotonic_now();
    const bool device_ok = creates_by_device_.allow(owner.fingerprint, now);
    const bool address_ok = creates_by_address_.allow(address, now);
    if (!device_ok || !address_ok) return fail("rate-limited");
  }
  // The owner's current code makes way for the new one; it stays behind,
  // marked, so that whoever types it learns that the owner moved on.
  const std::string owner_key = "o." + owner.fingerprint;
  NatsLink::KvEntry previous;
  auto s = link_->kv_get(kCodes, owner_key, previous);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s == NatsLink::KvStatus::kOk) {
    NatsLink::KvEntry e;
    if (link_->kv_get(kCodes, "c." + previous.value, e) == NatsLink::KvStatus::kOk) {
      auto c = parse_code(e.value);
      if (c && c->state == "live" && c->owner == owner.fingerprint) {
        link_->kv_update(kCodes, "c." + previous.value, code_value("replaced", c->owner, c->expires_ms),
                         e.revision, nullptr);
      }
    }
  }
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock_.system_now().time_since_epoch())
                                   .count();
  const std::int64_t expires_ms =
      unix_ms + std::chrono::duration_cast<std::chrono::milliseconds>(limits_.code_lifetime).count();
  const std::string value = code_value("live", owner.fingerprint, expires_ms);
  std::optional<std::string> code;
  for (int i = 0; i < kCodeDraws && !code; ++i) {
    std::string candidate = code_text(random_below_(kCodeSpace));
    s = link_->kv_create(kCodes, "c." + candidate, value, nullptr);
    if (s == NatsLink::KvStatus::kOk) code = std::move(candidate);
    if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  }
  if (!code) return fail("pairing-unavailable");
  link_->kv_put(kCodes, owner_key, *code);
  out.push_back({conn, write_pairing_code(request_id, *code,
                                          clock_.unix_seconds() + limits_.code_lifetime.count())});
}

void ClusterSignalState::join(const DeviceRecord& joiner, ConnRef conn, std::string_view address,
                              std::string_view request_id, std::string_view code_digits, Outbox& out) {
  auto fail = [&](std::string_view code) { out.push_back({conn, write_pairing_error(request_id, code)}); };
  std::lock_guard lock(pairing_mutex_);
  const SteadyTime now = clock_.monotonic_now();
  const bool device_ok = joins_by_device_.allow(joiner.fingerprint, now);
  const bool address_ok = joins_by_address_.allow(address, now);
  if (!device_ok || !address_ok) return fail("rate-limited");
  if (joins_.contains(joiner.fingerprint) || requests_.contains(std::string(request_id))) {
    return fail("duplicate-request");
  }
  const std::string key = "c." + std::string(code_digits);
  NatsLink::KvEntry e;
  auto s = link_->kv_get(kCodes, key, e);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  auto c = s == NatsLink::KvStatus::kOk ? parse_code(e.value) : std::nullopt;
  const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   clock_.system_now().time_since_epoch())
                                   .count();
  if (!c || (c->state != "pending" && unix_ms >= c->expires_ms)) return fail("invalid-or-expired-code");
  if (c->state == "replaced") return fail("invalid-code");
  if (c->state != "live") return fail("pairing-unavailable");
  if (c->owner == joiner.fingerprint) return fail("pairing-unavailable");
  const std::string owner_fp(c->owner);
  auto owner = find(owner_fp);
  if (!owner) return fail("peer-unavailable");
  s = link_->kv_update(kCodes, key, code_value("pending", owner_fp, c->expires_ms), e.revision, nullptr);
  if (s == NatsLink::KvStatus::kUnavailable) return fail("temporarily-unavailable");
  if (s != NatsLink::KvStatus::kOk) return fail("pairing-unavailable");  // someone else took it first

  std::string body;
  put_str(body, request_id);
  put_str(body, joiner.fingerprint);
  put_str(body, joiner.public_key);
  put_str(body, joiner.display_name);
  put_ref(body, conn);
  put_str(body, owner_fp);
  put_ref(body, *owner);
  put_str(body, code_digits);
  joins_[joiner.fingerprint] = Join{std::string(request_id), conn, owner->node,
                                    now + limits_.request_lifetime + std::chrono::seconds(15), body,
                                    owner->node == 0, now + std::chrono::seconds(1)};
  if (owner->node == 0) {
    on_pair_join(0, body, out);
  } else {
    append_record(owner->node, Record::kPairJoin, body);
  }
}

void ClusterSignalState::resend_joins() {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  for (auto& [fp, j] : joins_) {
    if (j.acknowledged || now < j.resend_at) continue;
    j.resend_at = now + std::chrono::seconds(1);
    append_record(j.owner_node, Record::kPairJoin, j.body);
  }
}

void ClusterSignalState::on_pair_join(std::uint32_t from, std::string_view body, Outbox& out) {
  Reader r{body};
  const std::string request_id(r.str());
  DeviceRecord joiner;
  joiner.fingerprint = r.str();
  joiner.public_key = r.str();
  joiner.display_name = r.str();
  const ConnRef joiner_conn = r.ref(from);
  const std::string owner_fp(r.str());
  const ConnRef owner_conn = r.ref(0);
  const std::string code(r.str());
  if (!r.ok) return;
  auto acknowledge = [&] {
    if (from == 0) return;
    std::string ack;
    put_str(ack, joiner.fingerprint);
    put_str(ack, request_id);
    append_record(from, Record::kPairAck, ack);
  };
  // The same join once more: its first copy was taken already.
  if (auto it = requests_.find(request_id); (it != requests_.end() && it->second.joiner_conn == joiner_conn) ||
                                             ended_.contains(request_id)) {
    return acknowledge();
  }
  auto refuse = [&](std::string_view error) {
    out.push_back({joiner_conn, write_pairing_error(request_id, error)});
    Request gone{owner_conn, {}, joiner_conn, joiner, code, {}};
    tell_joiner_end(gone, request_id);
    release_code(code, false);
    if (!requests_.contains(request_id)) {
      ended_.insert_or_assign(request_id, clock_.monotonic_now() + limits_.request_lifetime);
    }
  };
  std::optional<DeviceRecord> owner;
  {
    std::lock_guard lock(presence_mutex_);
    auto it = where_.find(owner_fp);
    if (it != where_.end() && it->second == owner_conn) {
      if (auto rec = local_records_.find(owner_fp); rec != local_records_.end()) owner = rec->second;
    }
  }
  if (!owner) return refuse("peer-unavailable");
  std::size_t& pending = pending_of_owner_[owner_fp];
  if (pending >= limits_.max_pending_per_owner || requests_.contains(request_id)) {
    if (pending == 0) pending_of_owner_.erase(owner_fp);
    return refuse(requests_.contains(request_id) ? "duplicate-request" : "pairing-unavailable");
  }
  ++pending;
  acknowledge();
  out.push_back({owner_conn, write_pairing_request(request_id, joiner,
                                                   clock_.unix_seconds() + limits_.request_lifetime.count())});
  requests_.emplace(request_id, Request{owner_conn, *owner, joiner_conn, std::move(joiner), code,
                                        clock_.monotonic_now() + limits_.request_lifetime});
}

void ClusterSignalState::decide(const DeviceRecord& owner, ConnRef conn, std::string_view request_id,
                                bool approved, Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  std::lock_guard lock(pairing_mutex_);
  auto it = requests_.find(std::string(request_id));
  if (it == requests_.end() || !(it->second.owner_conn == conn) ||
      it->second.owner.fingerprint != owner.fingerprint || now >= it->second.expires) {
    out.push_back({conn, write_pairing_error(request_id, "pairing-not-pending")});
    return;
  }
  const Request& r = it->second;
  if (approved) {
    out.push_back({r.owner_conn, write_pairing_result(request_id, "approved", &r.joiner)});
    out.push_back({r.joiner_conn, write_pairing_result(request_id, "approved", &r.owner)});
  } else {
    out.push_back({r.owner_conn, write_pairing_result(request_id, "rejected", nullptr)});
    out.push_back({r.joiner_conn, write_pairing_result(request_id, "rejected", nullptr)});
  }
  end_request(it, true);
}

void ClusterSignalState::expire(Outbox& out) {
  const SteadyTime now = clock_.monotonic_now();
  {
    std::lock_guard lock(pairing_mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto next = std::next(it);
      if (now >= it->second.expires) {
        out.push_back({it->second.joiner_conn, write_pairing_result(it->first, "expired", nullptr)});
        out.push_back({it->second.owner_conn, write_pairing_error(it->first, "pairing-expired")});
        end_request(it, true);
      }
      it = next;
    }
    std::erase_if(joins_, [&](const auto& j) { return now >= j.second.until; });
    std::erase_if(ended_, [&](const auto& e) { return now >= e.second; });
    joins_by_device_.purge(now);
    joins_by_address_.purge(now);
    creates_by_device_.purge(now);
    creates_by_address_.purge(now);
  }
  Outbox none;
  admission_.expire(none);
}

// ---- Admission (per node) ------------------------------------------------------

bool ClusterSignalState::open_connection(std::string_view address) { return admission_.open_connection(address); }
void ClusterSignalState::close_connection(std::string_view address) { admission_.close_connection(address); }
bool ClusterSignalState::allow_login(std::string_view address) { return admission_.allow_login(address); }

}  // namespace corvane::signal
