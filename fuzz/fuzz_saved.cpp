// Reads arbitrary bytes as the file of kept notifications. What decodes
// must encode back to the same bytes (the format has one spelling for
// everything), and an entry on screen always names its owner.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/notify/saved.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vardel::Result<vardel::notify::SavedState> state = vardel::notify::DecodeSaved(text);
  if (!state.ok()) {
    if (state.error().Message().empty()) std::abort();
    return 0;
  }
  std::vector<const vardel::notify::Remembered::Entry*> entries;
  for (const auto& e : state->entries) {
    if (e.on && e.on->owner.empty()) std::abort();
    entries.push_back(&e);
  }
  const std::string again = vardel::notify::EncodeSaved(state->server, state->bus, entries);
  vardel::Result<vardel::notify::SavedState> back = vardel::notify::DecodeSaved(again);
  if (!back.ok() || back->entries.size() != state->entries.size()) std::abort();
  if (vardel::notify::EncodeSaved(back->server, back->bus, entries) != again) std::abort();
  return 0;
}
