// Which entries a run takes by name: the -f pattern and the -i patterns add, the -x patterns leave
// out, each compared as the wildcard compares.
#pragma once

#include <vector>

struct Selection {
  const char* filter_pattern = nullptr;       // -f: the last one given, or none
  std::vector<const char*> include_patterns;  // -i, in the order given
  std::vector<const char*> exclude_patterns;  // -x, in the order given
};

// True when the selection names entries itself (-f or -i): without, every entry is taken but
// those -x leaves out.
bool selection_names_entries(const Selection& selection);

// True when the name matches -f or any -i pattern (every name when there are none) and no -x
// pattern.
bool selection_takes(const Selection& selection, const char* name);

// True when the name matches any -x pattern: what a build and the scan of an update leave out.
bool selection_excludes(const Selection& selection, const char* name);
