// Which entries a run takes by name.
#include "format/selection.h"

#include "core/report_sink.h"
#include "format/name_match.h"

bool selection_names_entries(const Selection& selection) {
  return selection.filter_pattern != nullptr || !selection.include_patterns.empty();
}

bool selection_excludes(const Selection& selection, const char* name) {
  for (const char* pattern : selection.exclude_patterns)
    if (wildcard_match(name, pattern) == 0) return true;
  return false;
}

// Call this once -f and -i are final: the slots are counted here, so a pattern added later would
// index past the end of matched. One -f and two -i patterns give three slots.
void start_selection_tally(Selection& selection) {
  size_t patterns = selection.include_patterns.size() + (selection.filter_pattern != nullptr ? 1 : 0);
  selection.tally = std::make_shared<SelectionTally>(patterns);
}

bool selection_takes(const Selection& selection, const char* name) {
  SelectionTally* tally = selection.tally.get();
  if (selection_names_entries(selection)) {
    bool named = false;
    size_t slot = 0;
    // With a tally, a pattern that has not matched yet is tried even once the name is taken.
    auto try_pattern = [&](const char* pattern) {
      // Without a tally every pattern counts as seen, so matching stops at the first hit.
      bool seen = tally == nullptr || tally->matched[slot].load(std::memory_order_relaxed);
      if ((!named || !seen) && wildcard_match(name, pattern) == 0) {
        named = true;
        if (!seen) tally->matched[slot].store(true, std::memory_order_relaxed);
      }
      // Advances even when the match was skipped, so that slot 0 stays -f and the -i patterns
      // follow in order, as report_selection_misses reads them.
      slot++;
    };
    if (selection.filter_pattern != nullptr) try_pattern(selection.filter_pattern);
    for (const char* pattern : selection.include_patterns) try_pattern(pattern);
    if (!named) return false;
  }
  // Comes after the patterns are tallied: with -i * and -x *.bak, a.bak marks * as matched but
  // leaves taken false.
  if (selection_excludes(selection, name)) return false;
  if (tally != nullptr) tally->taken.store(true, std::memory_order_relaxed);
  return true;
}

void report_selection_misses(const Selection& selection, const ReportSink& sink) {
  const SelectionTally* tally = selection.tally.get();
  if (tally == nullptr) return;
  size_t slot = 0;
  bool any_matched = false;
  auto say = [&](const char* option, const char* pattern) {
    if (tally->matched[slot++])
      any_matched = true;
    else
      report(sink, named_report(ReportLine::no_entry_matched, option, pattern));
  };
  if (selection.filter_pattern != nullptr) say("-f", selection.filter_pattern);
  for (const char* pattern : selection.include_patterns) say("-i", pattern);
  // With -x alone any_matched stays false, so nothing is said even when no entry was taken.
  if (any_matched && !tally->taken) report(sink, named_report(ReportLine::all_left_out, nullptr));
}
