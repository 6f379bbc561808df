#include "server/state/cluster/cluster_state.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "server/log/log.h"
#include "server/state/cluster/cluster_wire.h"
#include "server/state/cluster/nats_link.h"

namespace corvane::signal {
namespace {

using namespace cluster_wire;

// A batch for one node is sent once it is this large, or at the next
// flush, whichever comes first.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr const char* kHeartbeatSubject = "corvane.heartbeat";

}  // namespace

ClusterSignalState::ClusterSignalState(const ClusterOptions& options, StateLimits limits,
                                       Clock& clock,
                                       std::function<std::uint32_t(std::uint32_t)> random_below)
    : options_(options),
      limits_(limits),
      clock_(clock),
      random_below_(random_below),
      book_(limits, clock,
            [this](std::string_view request_id, const PairingRequest& r) {
              request_ended(request_id, r);
            }),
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
    return std::unexpected(
        "cannot open the JetStream buckets (is JetStream enabled on the NATS servers?)");
  }
  return self;
}

void ClusterSignalState::start(ClusterSink& sink,
                               std::function<void(std::function<void()>)> background) {
  sink_ = &sink;
  background_ = std::move(background);
  link_->subscribe("corvane.node." + options_.node_name + "." + incarnation_,
                   [this](std::string_view batch) { on_batch(batch); });
  link_->subscribe(kHeartbeatSubject, [this](std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return;
    const std::uint32_t i = node_index(text.substr(0, space), text.substr(space + 1));
    if (i == 0 || i >= kMaxNodes) return;
    nodes_[i].last_heard_ms.store(steady_ms(), std::memory_order_relaxed);
    if (nodes_[i].gone.exchange(false, std::memory_order_relaxed)) {
      log::info("node-back", {{"node", nodes_[i].name}});
    }
  });
  link_->watch(kPresence,
               [this](std::string_view key, std::string_view value) { on_presence(key, value); });
  heartbeat_ = std::thread([this] { heartbeat_loop(); });
  log::info("cluster-joined", {{"node", options_.node_name}, {"incarnation", incarnation_}});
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
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_.monotonic_now().time_since_epoch())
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
         steady_ms() - n.last_heard_ms.load(std::memory_order_relaxed) <=
             options_.node_timeout.count();
}

void ClusterSignalState::heartbeat_loop() {
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    lock.unlock();
    link_->publish(kHeartbeatSubject, heartbeat_text_);
    const std::uint32_t count = node_count_.load();
    for (std::uint32_t i = 1; i < count; ++i) {
      Node& n = nodes_[i];
      if (n.gone.load() || steady_ms() - n.last_heard_ms.load() <= options_.node_timeout.count())
        continue;
      if (!n.gone.exchange(true)) background_([this, i] { node_gone(i); });
    }
    background_([this] {
      resend_joins();
      flush();
    });
    lock.lock();
    stop_cv_.wait_for(lock, options_.heartbeat, [this] { return stopping_; });
  }
}

void ClusterSignalState::node_gone(std::uint32_t index) {
  log::warn("node-gone", {{"node", nodes_[index].name}});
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
    // The owners of this node's requests are all here: only joiners can
    // have been on the node that went.
    book_.sides_gone([index](ConnRef c) { return c.node == index; }, out);
    for (auto it = joins_.begin(); it != joins_.end();) {
      if (it->second.owner_node == index) {
        out.push_back({it->second.joiner_conn,
                       write_pairing_error(it->second.request_id, "peer-unavailable")});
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

void ClusterSignalState::on_record(std::uint32_t from, Record kind, std::string_view body,
                                   Outbox& out) {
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
    case Record::kPairReveal: {
      std::lock_guard lock(pairing_mutex_);
      on_pair_reveal(from, body, out);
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
      if (auto it = joins_.find(std::string(joiner));
          it != joins_.end() && it->second.request_id == request_id) {
        it->second.acknowledged = true;
        std::string().swap(it->second.body);
      }
      return;
    }
    case Record::kJoinerGone: {
      const auto request_id = r.str();
      if (!r.ok) return;
      std::lock_guard lock(pairing_mutex_);
      const PairingRequest* request = book_.find(request_id);
      if (request == nullptr || request->joiner_conn.node != from) return;
      book_.side_gone(request_id, PairingBook::Side::kJoiner, out);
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
      if (auto rec = local_records_.find(key); rec != local_records_.end())
        local_records_.erase(rec);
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
  if (link_->kv_update(kPresence, device.fingerprint, presence_value(new_conn), e.revision,
                       nullptr) != NatsLink::KvStatus::kOk) {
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
        if (auto rec = local_records_.find(fingerprint); rec != local_records_.end())
          local_records_.erase(rec);
        held = true;
      }
    }
    if (held) {
      const std::string key(fingerprint);
      NatsLink::KvEntry e;
      if (link_->kv_get(kPresence, key, e) == NatsLink::KvStatus::kOk &&
          e.value == presence_value(conn)) {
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

// ---- Admission (per node) ------------------------------------------------------

bool ClusterSignalState::open_connection(std::string_view address) {
  return admission_.open_connection(address);
}
void ClusterSignalState::close_connection(std::string_view address) {
  admission_.close_connection(address);
}
bool ClusterSignalState::allow_login(std::string_view address) {
  return admission_.allow_login(address);
}

}  // namespace corvane::signal
