// The extraction's plan from the names.
#include "extract/name_plan.h"

#include <algorithm>
#include <cstring>

#include "core/checked_io.h"
#include "platform/platform.h"

// Pairs of a capital and its small letter side by side: the capital at the even code point, or at
// the odd one.
static uint32_t even_pair(uint32_t c) { return c | 1; }
static uint32_t odd_pair(uint32_t c) { return (c + 1) & ~1u; }

// The small letter of a code point, for the scripts whose letters file systems fold (a code point
// of no such pair stands for itself).
static uint32_t fold_code_point(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130 || c == 0x131) return 'i';  // dotted capital I, dotless small i
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';  // long s
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return even_pair(c);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return odd_pair(c);
  if (c >= 0x1CD && c <= 0x1DC) return odd_pair(c);
  if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x24F)) return even_pair(c);
  if (c == 0x386) return 0x3AC;  // Greek capitals with tonos
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return even_pair(c);
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return odd_pair(c);
  if (c >= 0x531 && c <= 0x556) return c + 0x30;                       // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF && c != 0x1E9E) return even_pair(c);  // Latin Extended Additional
  if (c == 0x1E9E) return 0xDF;                                        // capital sharp s
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;                     // fullwidth Latin
  return c;
}

static void append_code_point(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point that starts at text (its length in *length); a byte that starts no well-formed
// sequence stands for itself, alone.
static uint32_t next_code_point(const unsigned char* text, size_t* length) {
  unsigned char lead = text[0];
  size_t count = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xF8) count = 1;
  uint32_t c = count == 1 ? lead : lead & (0x7F >> count);
  for (size_t i = 1; i < count; i++) {
    if ((text[i] & 0xC0) != 0x80) {
      *length = 1;
      return lead;
    }
    c = c << 6 | (text[i] & 0x3F);
  }
  *length = count;
  return c;
}

// Appends one component, folded; Windows drops the dots and spaces at the end of a name, so a
// component of nothing else adds nothing (as "." and an empty component name no folder of their own).
static void fold_component(const char* begin, size_t length, std::string* key) {
  size_t start = key->size();
  const unsigned char* c = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* end = c + length;
  while (c < end) {
    // The byte after a component (a separator or the terminator) continues no sequence.
    size_t taken = 1;
    uint32_t code = next_code_point(c, &taken);
    if (taken == 1 && *c >= 0x80)
      key->push_back(static_cast<char>(*c));
    else
      append_code_point(fold_code_point(code), key);
    c += taken;
  }
  while (key->size() > start && (key->back() == '.' || key->back() == ' ')) key->pop_back();
}

void append_folded(const char* path, char separator, std::string* key) {
  for (const char* c = path;;) {
    const char* end = strchr(c, separator);
    size_t length = end == nullptr ? strlen(c) : static_cast<size_t>(end - c);
    size_t before = key->size();
    fold_component(c, length, key);
    if (key->size() > before) key->push_back('/');
    if (end == nullptr) return;
    c = end + 1;
  }
}

// Lets go of the uses of retired entries once the record has doubled since the last sweep.
static void sweep(NamePlan& plan, uint64_t retired) {
  if (plan.uses.size() < 2 * plan.swept_at + 1024) return;
  for (auto at = plan.uses.begin(); at != plan.uses.end();) {
    NamePlan::Use& use = at->second;
    auto& folders = use.as_folder;
    folders.erase(
        std::remove_if(folders.begin(), folders.end(), [retired](const auto& f) { return f.second <= retired; }),
        folders.end());
    if (use.as_file <= retired && folders.empty())
      at = plan.uses.erase(at);
    else
      ++at;
  }
  plan.swept_at = plan.uses.size();
}

// True when the folder (spelled as the entry spells it) is a link; folders below one that is
// absent, or known to be no link, are looked at once each.
static bool folder_is_link(NamePlan& plan, const std::string& folder) {
  auto known = plan.links.find(folder);
  if (known != plan.links.end()) return known->second;
  bool (*is_link)(const char*) = plan.is_link != nullptr ? plan.is_link : path_is_link;
  bool link = is_link(folder.c_str());
  plan.links.emplace(folder, link);
  return link;
}

PlanStep plan_entry(NamePlan& plan, const std::string& path, uint64_t place, uint64_t retired) {
  sweep(plan, retired);
  PlanStep step;
  uint64_t mine = place + 1;
  std::string key, spelling;  // of the components so far: folded, and as spelled
  for (size_t start = 0;;) {
    size_t end = path.find(kHostSeparator, start);
    bool last = end == std::string::npos;
    size_t length = (last ? path.size() : end) - start;
    size_t before = key.size();
    fold_component(path.data() + start, length, &key);
    bool names_one = key.size() > before;
    if (names_one) {
      key.push_back('/');
      if (!spelling.empty()) spelling.push_back(kHostSeparator);
      spelling.append(path, start, length);
    }
    if (last) {
      // The file (a name that ends in "." or a separator names the folder before it).
      if (is_temporary_name(path.c_str() + start)) step.alone = true;
      NamePlan::Use& use = plan.uses[key];
      step.after = std::max(step.after, use.as_file);
      for (const auto& folder : use.as_folder) step.after = std::max(step.after, folder.second);
      use.as_file = mine;
      break;
    }
    start = end + 1;
    if (!names_one) continue;
    NamePlan::Use& use = plan.uses[key];
    step.after = std::max(step.after, use.as_file);
    if (folder_is_link(plan, spelling)) step.alone = true;
    bool found = false;
    for (auto& folder : use.as_folder) {
      if (folder.first == spelling) {
        folder.second = mine;
        found = true;
      } else {
        step.after = std::max(step.after, folder.second);  // another spelling: the first to make it names it
      }
    }
    if (!found) use.as_folder.emplace_back(spelling, mine);
  }
  if (step.alone) step.after = place;
  return step;
}
