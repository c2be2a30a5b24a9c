/*
 * Loads and saves one owner's retired seeds as a sealed line in a file that can hold lines for
 * several owners. Loading and saving both go through read_lines and owned_by, and
 * with_retired_seeds turns a failed load into an empty set. Saving rebuilds the whole file from
 * the lines it has just read, so two saves must not overlap, or the later write would drop the
 * other's change.
 */
#include "identity/retired_keys.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/hex.h"
#include "identity/atomic_file.h"
#include "identity/data_dir.h"

namespace corvalin {
namespace {

std::filesystem::path retired_path() { return data_dir() / kRetiredKeysFile; }

// The file's lines; none when it does not exist.
Result<std::vector<std::string>> read_lines() {
  const std::filesystem::path path = retired_path();
  if (!path_exists(path)) return std::vector<std::string>{};
  Result<Bytes> bytes = read_whole_file(path);
  if (!bytes) return bytes.err();
  std::vector<std::string> lines;
  std::string_view text = as_text(*bytes);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    // Without this break a last line with no newline would loop forever, since npos + 1 wraps to 0
    // and removes nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "{owner} " when the line belongs to the owner.
bool owned_by(std::string_view line, const std::string& owner) {
  // The size test keeps the index below in range. For owner "ab", "ab 12" matches, while "abc 12"
  // and a bare "ab" do not.
  return line.size() > owner.size() && line.substr(0, owner.size()) == owner &&
         line[owner.size()] == ' ';
}

}  // namespace

Result<std::vector<Key32>> load_retired_seeds(const IdentityKeys& owner) {
  Result<std::vector<std::string>> lines = read_lines();
  if (!lines) return lines.err();
  const std::string owner_id = peer_id(owner);
  for (const std::string& line : *lines) {
    if (!owned_by(line, owner_id)) continue;
    Result<Bytes> sealed = hex_decode(std::string_view(line).substr(owner_id.size() + 1));
    if (!sealed) return Err("retired keys damaged: " + sealed.error());
    Key32 key = at_rest_key(owner);
    Result<Bytes> plain = decrypt_with_key(key, *sealed);
    wipe(key);
    if (!plain) return Err("retired keys damaged: " + plain.error());
    // 96 bytes give three seeds; 100 leave a remainder of 4 and are refused.
    if (plain->size() % 32 != 0) {
      wipe(*plain);
      return Err("retired keys damaged: wrong length");
    }
    std::vector<Key32> seeds(plain->size() / 32);
    for (std::size_t i = 0; i < seeds.size(); ++i)
      std::copy_n(plain->begin() + static_cast<std::ptrdiff_t>(32 * i), 32, seeds[i].begin());
    wipe(*plain);
    return seeds;
  }
  return std::vector<Key32>{};
}

Result<void> save_retired_seeds(const IdentityKeys& owner, const std::vector<Key32>& seeds) {
  Result<std::vector<std::string>> lines = read_lines();
  if (!lines) return lines.err();
  const std::string owner_id = peer_id(owner);
  std::string content;
  for (const std::string& line : *lines) {
    if (owned_by(line, owner_id)) continue;
    content += line;
    content += '\n';
  }
  if (!seeds.empty()) {
    Bytes plain;
    // Reserving the full size keeps the vector from reallocating, which would leave copies of
    // seeds in freed memory that the wipe below cannot reach.
    plain.reserve(32 * seeds.size());
    for (const Key32& seed : seeds) plain.insert(plain.end(), seed.begin(), seed.end());
    Key32 key = at_rest_key(owner);
    Result<Bytes> sealed = encrypt_with_key(key, plain);
    // Both secrets are wiped before the result is checked, so the error return leaves neither
    // behind.
    wipe(key);
    wipe(plain);
    if (!sealed) return sealed.err();
    content += owner_id;
    content += ' ';
    content += hex_encode(*sealed);
    content += '\n';
  }
  const std::filesystem::path dir = data_dir();
  Result<void> made = create_private_dir(dir);
  if (!made) return made;
  return write_file_atomic(retired_path(), as_bytes(content));
}

IdentityKeys with_retired_seeds(const IdentityKeys& keys) {
  IdentityKeys held = keys;
  Result<std::vector<Key32>> seeds = load_retired_seeds(keys);
  if (!seeds) {
    std::fprintf(stderr, "[identity] earlier keys not available: %s\n", seeds.error().c_str());
    // The copy may carry seeds that came in with `keys`; a failed load must not pass those off as
    // the stored ones.
    held.retired_seeds.clear();
    return held;
  }
  held.retired_seeds = std::move(*seeds);
  return held;
}

}  // namespace corvalin
