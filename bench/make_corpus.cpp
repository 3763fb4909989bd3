// Writes the synthetic corpus of the benchmark: many small text-like files in nested folders and a
// few large files, half of them compressible text and half random bytes. The same arguments always
// give the same bytes.
//
// Usage: bench_corpus <folder> [small files] [large files]   (defaults 20000 and 20)
// Small files are 100 B to 8 KiB, large ones 20 to 60 MiB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

static const uint64_t kSeed = 0x766f726c69786265;  // fixed: the corpus never changes
static const uint32_t kSmallMin = 100;
static const uint32_t kSmallMax = 8192;
static const uint64_t kLargeMin = 20ull << 20;
static const uint64_t kLargeMax = 60ull << 20;
static const int kVocabularySize = 4096;

// splitmix64
static uint64_t rng_state = kSeed;
static uint64_t next_random() {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
static uint64_t random_below(uint64_t n) { return next_random() % n; }

static std::vector<std::string> vocabulary;

static void make_vocabulary() {
  static const char letters[] = "etaoinshrdlucmfwypvbgkjqxz";
  for (int i = 0; i < kVocabularySize; i++) {
    std::string word;
    size_t length = 2 + random_below(9);
    // Skewed letter choice, so the text has the statistics of a language.
    for (size_t k = 0; k < length; k++) word += letters[random_below(1 + random_below(26))];
    vocabulary.push_back(word);
  }
}

// A word with a skewed (roughly Zipf-like) choice: the first words are the most frequent.
static const std::string& pick_word() {
  uint64_t r = random_below(kVocabularySize);
  return vocabulary[random_below(r + 1)];
}

// Appends text-like bytes until text holds size bytes: key = value lines, sentences, numbers.
static void make_text(std::string& text, uint64_t size) {
  text.clear();
  text.reserve(size);
  while (text.size() < size) {
    switch (random_below(4)) {
      case 0:
        text += pick_word();
        text += " = ";
        text += std::to_string(random_below(100000));
        text += '\n';
        break;
      case 1:
        text += "[";
        text += pick_word();
        text += "]\n";
        break;
      default: {
        size_t words = 3 + random_below(12);
        for (size_t i = 0; i < words; i++) {
          if (i > 0) text += ' ';
          text += pick_word();
        }
        text += ".\n";
      }
    }
  }
  text.resize(size);
}

static void make_random(std::string& data, uint64_t size) {
  data.resize(size);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t r = next_random();
    for (uint64_t k = 0; k < 8 && i + k < size; k++) data[i + k] = static_cast<char>(r >> (8 * k));
  }
}

static void write_file(const fs::path& path, const std::string& data) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    fprintf(stderr, "bench_corpus: cannot create %s: %s\n", path.parent_path().c_str(), error.message().c_str());
    exit(1);
  }
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr || fwrite(data.data(), 1, data.size(), out) != data.size() || fclose(out) != 0) {
    fprintf(stderr, "bench_corpus: cannot write %s\n", path.c_str());
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: bench_corpus <folder> [small files] [large files]\n");
    return 2;
  }
  fs::path root = argv[1];
  long small_count = argc > 2 ? atol(argv[2]) : 20000;
  long large_count = argc > 3 ? atol(argv[3]) : 20;
  static const char* const extensions[] = {".cfg", ".txt", ".lua", ".xml", ".ini", ".fx"};
  make_vocabulary();

  std::string data;
  for (long i = 0; i < small_count; i++) {
    // One to three folder levels: 12 areas, each with up to 8 folders of up to 8 folders.
    fs::path path = root / ("area_" + std::to_string(random_below(12)));
    int depth = static_cast<int>(random_below(3));
    for (int d = 0; d < depth; d++) path /= vocabulary[random_below(8)];
    path /= pick_word() + "_" + std::to_string(i) + extensions[random_below(6)];
    make_text(data, kSmallMin + random_below(kSmallMax - kSmallMin + 1));
    write_file(path, data);
  }
  for (long i = 0; i < large_count; i++) {
    uint64_t size = kLargeMin + random_below(kLargeMax - kLargeMin + 1);
    bool compressible = i % 2 == 0;
    if (compressible)
      make_text(data, size);
    else
      make_random(data, size);
    write_file(root / "large" / ((compressible ? "text_" : "noise_") + std::to_string(i) + ".bin"), data);
  }
  return 0;
}
