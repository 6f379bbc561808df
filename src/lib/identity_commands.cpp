// get_device_identity and get_trusted_devices: what the interface shows
// about this computer and the computers it trusts.
#include "device_identity/trusted_devices.h"
#include "lib/command_table.h"

namespace corvane {
namespace {

CommandResult get_device_identity(AppContext& app) {
  auto own = app.identity.own_device();
  if (!own) return std::unexpected(own.error().text());
  Json answer = Json::object();
  answer["displayName"] = own->display_name;
  answer["publicKey"] = own->public_key;
  answer["fingerprint"] = own->fingerprint;
  return answer;
}

// Read afresh on every call and without the identity lock: the registry is
// only in the credential store.
CommandResult get_trusted_devices(AppContext& app) {
  auto devices = TrustedDeviceRegistry(app.identity.credentials()).load();
  if (!devices) return std::unexpected(devices.error().text());
  // The same serialisation as the stored form and the update event.
  return Json::parse(trusted_devices_json(*devices));
}

}  // namespace

void register_identity_commands(CommandTable& table) {
  table.add({"get_device_identity", {}, [](AppContext& app, const Args&) {
               return get_device_identity(app);
             }});
  table.add({"get_trusted_devices", {}, [](AppContext& app, const Args&) {
               return get_trusted_devices(app);
             }});
}

}  // namespace corvane
