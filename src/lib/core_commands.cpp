#include "lib/command_table.h"

namespace corvane {

CommandTable core_command_table() {
  CommandTable table;
  register_attention_commands(table);
  register_remote_input_commands(table);
  register_identity_commands(table);
  register_host_request_commands(table);
  register_signaling_commands(table);
  register_pairing_commands(table);
  register_clipboard_commands(table);
  return table;
}

}  // namespace corvane
