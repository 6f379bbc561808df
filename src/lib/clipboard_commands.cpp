// set_clipboard_sharing, read_clipboard_chunk and write_clipboard_chunk:
// the clipboard shared with the other computer of a session, each
// direction on its own consent. The session is the host's active capture
// session, or on the viewer the latest request this core sent whose host
// answered with a description signed by its key.
#include <sodium.h>

#include "lib/clipboard_sharing.h"
#include "lib/command_table.h"

namespace corvane {
namespace {

// The viewer's session: the latest request this core sent, to the host
// that answered it last (the answer's signature verified on arrival). A
// later request replaces it.
bool is_viewer_session(AppContext& app, std::string_view request_id,
                       const std::string& fingerprint) {
  if (app.outgoing_requests == nullptr) return false;
  if (app.outgoing_requests->latest_target() != fingerprint ||
      app.outgoing_requests->latest_request_id() != request_id) {
    return false;
  }
  auto answer = app.signaling.latest_verified_answer();
  return answer && answer->host_fingerprint == fingerprint && answer->request_id == request_id;
}

std::unexpected<std::string> text_of(const HostRequestError& error) {
  return std::unexpected(error.text());
}

// The session named by the arguments as this core takes part in it: the
// host's active capture first, else the viewer's answered request. The
// error is the host's, as for the remote-input grant.
std::expected<SharingSession, std::string> find_session(AppContext& app,
                                                        const std::string& request_id,
                                                        const std::string& fingerprint) {
  auto host = app.requests.with_active_session(
      request_id, fingerprint,
      [](host_session::ActiveCapture&) -> std::expected<void, HostRequestError> { return {}; });
  const std::string peer = normalize_fingerprint(fingerprint);
  if (host) return SharingSession{request_id, peer, SharingRole::kHost};
  if (is_viewer_session(app, request_id, peer)) {
    return SharingSession{request_id, peer, SharingRole::kViewer};
  }
  return text_of(host.error());
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view command,
                                                                    const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(argument_error(command, "data", "not base64"));
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

CommandResult set_sharing(AppContext& app, const Args& a) {
  const std::string request_id = a[0].get<std::string>();
  const std::string fingerprint = a[1].get<std::string>();
  const bool send = a[2].get<bool>();
  const bool receive = a[3].get<bool>();
  // The host's settings are made under the host request lock, so they
  // cannot outlive a capture session that ends meanwhile.
  std::optional<std::expected<void, std::string>> configured;
  auto host = app.requests.with_active_session(
      request_id, fingerprint,
      [&](host_session::ActiveCapture&) -> std::expected<void, HostRequestError> {
        configured = app.clipboard->configure(
            {request_id, normalize_fingerprint(fingerprint), SharingRole::kHost}, send, receive);
        return {};
      });
  if (!host) {
    const std::string peer = normalize_fingerprint(fingerprint);
    if (!is_viewer_session(app, request_id, peer)) return text_of(host.error());
    configured = app.clipboard->configure({request_id, peer, SharingRole::kViewer}, send, receive);
  }
  if (!*configured) return std::unexpected(configured->error());
  return Json(nullptr);
}

CommandResult read_chunk(AppContext& app, const Args& a) {
  auto session = find_session(app, a[0].get<std::string>(), a[1].get<std::string>());
  if (!session) return std::unexpected(session.error());
  auto chunk =
      app.clipboard->read_chunk(*session, a[2].get<std::string>(), a[3].get<std::int32_t>());
  if (!chunk) return std::unexpected(chunk.error());
  return Json{{"data", encode_base64(chunk->data)}, {"done", chunk->done}};
}

CommandResult write_chunk(AppContext& app, const Args& a) {
  constexpr std::string_view kCommand = "write_clipboard_chunk";
  const std::string item_id = a[2].get<std::string>();
  if (item_id.empty() || item_id.size() > kMaxClipboardItemIdChars) {
    return std::unexpected(argument_error(kCommand, "itemId", "not 1 to 64 characters"));
  }
  const std::string kind = a[3].get<std::string>();
  if (kind != "text" && kind != "image") {
    return std::unexpected(argument_error(kCommand, "kind", "neither \"text\" nor \"image\""));
  }
  const std::string& data_text = a[6].get_ref<const std::string&>();
  // Checked before decoding, so an oversized argument costs nothing more.
  if (data_text.size() >
      sodium_base64_ENCODED_LEN(kMaxClipboardChunkBytes, sodium_base64_VARIANT_ORIGINAL)) {
    return std::unexpected(argument_error(kCommand, "data", "longer than one chunk"));
  }
  auto data = decode_base64(kCommand, data_text);
  if (!data) return std::unexpected(data.error());
  auto session = find_session(app, a[0].get<std::string>(), a[1].get<std::string>());
  if (!session) return std::unexpected(session.error());
  auto complete = app.clipboard->write_chunk(
      *session, {item_id, kind == "text" ? ClipboardKind::kText : ClipboardKind::kImage,
                 a[4].get<std::int32_t>(), a[5].get<std::int32_t>(), *data});
  if (!complete) return std::unexpected(complete.error());
  return Json{{"complete", *complete}};
}

}  // namespace

bool clipboard_session_current(AppContext& app, const SharingSession& session) {
  auto found = find_session(app, session.request_id, session.fingerprint);
  return found && *found == session;
}

void register_clipboard_commands(CommandTable& table) {
  table.add({"set_clipboard_sharing",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"send", ArgType::kBoolean},
              {"receive", ArgType::kBoolean}},
             set_sharing});
  table.add({"read_clipboard_chunk",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"itemId", ArgType::kString},
              {"offset", ArgType::kInt32}},
             read_chunk});
  table.add({"write_clipboard_chunk",
             {{"requestId", ArgType::kString},
              {"fingerprint", ArgType::kString},
              {"itemId", ArgType::kString},
              {"kind", ArgType::kString},
              {"totalBytes", ArgType::kInt32},
              {"offset", ArgType::kInt32},
              {"data", ArgType::kString}},
             write_chunk});
}

}  // namespace corvane
