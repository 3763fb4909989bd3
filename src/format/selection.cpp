// Which entries a run takes by name.
#include "format/selection.h"

#include "format/name_match.h"

bool selection_names_entries(const Selection& selection) {
  return selection.filter_pattern != nullptr || !selection.include_patterns.empty();
}

bool selection_excludes(const Selection& selection, const char* name) {
  for (const char* pattern : selection.exclude_patterns)
    if (wildcard_match(name, pattern) == 0) return true;
  return false;
}

bool selection_takes(const Selection& selection, const char* name) {
  if (selection_names_entries(selection)) {
    bool named = selection.filter_pattern != nullptr && wildcard_match(name, selection.filter_pattern) == 0;
    for (const char* pattern : selection.include_patterns) named = named || wildcard_match(name, pattern) == 0;
    if (!named) return false;
  }
  return !selection_excludes(selection, name);
}
