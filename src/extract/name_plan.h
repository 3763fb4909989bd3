// The extraction's plan, made from the names alone before any work starts: which entries may run
// side by side and which must wait. Two entries meet when a file system that folds case would take
// them for one file, or a file for a folder of the other's path, or two spellings of one folder (the
// first to make it names it); two entries that need one folder spelled alike do not meet, since
// making a folder that is there already changes nothing. An entry that meets an earlier one starts
// only once that one is retired; an entry whose path passes through a link (another name for some
// folder of the tree, which no name tells) or whose name is one of the tool's temporary names runs
// alone, as one processor runs it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Appends the path's components, each folded as a file system that ignores case compares names
// (ASCII letters, and those of Latin-1, Latin Extended, Greek, Cyrillic and fullwidth Latin, without
// case; the dots and spaces that Windows drops at the end of a name dropped), with '/' after each.
// Folding more than some file system does only makes an entry wait; folding less would not do.
void append_folded(const char* path, char separator, std::string* key);

struct NamePlan {
  // By folded name: the entries that use it, as 1 + their place in the run's order (0: none), the
  // latest of each use.
  struct Use {
    uint64_t as_file = 0;
    std::vector<std::pair<std::string, uint64_t>> as_folder;  // by spelling
  };
  std::unordered_map<std::string, Use> uses;
  // By folder, as spelled: whether it is a link (true) or a plain folder or absent (false).
  std::unordered_map<std::string, bool> links;
  size_t swept_at = 0;                          // the size of uses after the last sweep
  bool (*is_link)(const char* path) = nullptr;  // the platform's path_is_link unless a test sets one
};

struct PlanStep {
  uint64_t after = 0;  // the entries that must be retired before this one starts
  bool alone = false;  // every entry before it retired first, and none after it starts meanwhile
};

// Plans the entry at place (its place in the run's order, from 0) with the host path given (the
// host's separator between components) and records its use of its names. retired: the entries
// retired so far, whose uses are let go in sweeps.
PlanStep plan_entry(NamePlan& plan, const std::string& path, uint64_t place, uint64_t retired);
