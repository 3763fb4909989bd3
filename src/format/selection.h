// Which entries a run takes by name: the -f pattern and the -i patterns add, the -x patterns leave
// out, each compared as the wildcard compares.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

// What selection_takes has seen of a selection's names: which of the patterns that name entries
// (-f, then each -i in order) matched a name, and whether any name was taken. Shared by the copies
// of a selection, so that the run can say which patterns matched nothing.
struct SelectionTally {
  explicit SelectionTally(size_t patterns) : matched(patterns) {}
  std::vector<std::atomic<bool>> matched;
  std::atomic<bool> taken{false};
};

struct Selection {
  const char* filter_pattern = nullptr;       // -f: the last one given, or none
  std::vector<const char*> include_patterns;  // -i, in the order given
  std::vector<const char*> exclude_patterns;  // -x, in the order given
  std::shared_ptr<SelectionTally> tally;      // none until start_selection_tally
};

// Gives the selection (and the copies made of it from now on) a tally of what it takes.
void start_selection_tally(Selection& selection);

// True when the selection names entries itself (-f or -i): without, every entry is taken but
// those -x leaves out.
bool selection_names_entries(const Selection& selection);

// True when the name matches -f or any -i pattern (every name when there are none) and no -x
// pattern.
bool selection_takes(const Selection& selection, const char* name);

// True when the name matches any -x pattern: what a build and the scan of an update leave out.
bool selection_excludes(const Selection& selection, const char* name);

struct ReportSink;

// Says on standard error which patterns that name entries (-f, -i) matched none in the run's
// tally, and when -x left out every entry they matched.
void report_selection_misses(const Selection& selection, const ReportSink& sink);
