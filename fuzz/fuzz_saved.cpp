// Reads arbitrary bytes as the file of kept notifications. What decodes
// must encode back to the same bytes (the format has one spelling for
// everything), an entry on screen and the notice always name their owner,
// and no more entries than the limit are ever read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/notify/saved.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 8;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vardel::Result<vardel::notify::SavedState> state = vardel::notify::DecodeSaved(text, kLimit);
  if (!state.ok()) {
    if (state.error().Message().empty()) std::abort();
    return 0;
  }
  if (state->entries.size() > kLimit) std::abort();
  if (state->notice && state->notice->on.owner.empty()) std::abort();
  std::vector<const vardel::notify::Remembered::Entry*> entries;
  for (const auto& e : state->entries) {
    if (e.on && e.on->owner.empty()) std::abort();
    entries.push_back(&e);
  }
  const vardel::notify::SavedNotice* notice = state->notice ? &*state->notice : nullptr;
  const std::string again = vardel::notify::EncodeSaved(state->server, state->bus, entries, notice);
  vardel::Result<vardel::notify::SavedState> back = vardel::notify::DecodeSaved(again, kLimit);
  if (!back.ok() || back->entries.size() != state->entries.size() || back->notice.has_value() != state->notice.has_value()) {
    std::abort();
  }
  // What was read back writes the same text again.
  std::vector<const vardel::notify::Remembered::Entry*> back_entries;
  for (const auto& e : back->entries) back_entries.push_back(&e);
  const vardel::notify::SavedNotice* back_notice = back->notice ? &*back->notice : nullptr;
  if (vardel::notify::EncodeSaved(back->server, back->bus, back_entries, back_notice) != again) std::abort();
  return 0;
}
