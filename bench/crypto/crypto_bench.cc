// The identity's costs: one Argon2id derivation (every set-up, unlock and
// key-blob operation pays it) and pairwise sealing of a 5,000-character
// message body through the command workers, lock and hex included.
#include <benchmark/benchmark.h>

#include "crypto/argon2.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "identity/author_signature.h"
#include "identity/crypto_commands.h"
#include "identity/keys.h"

namespace corvalin {
namespace {

void BM_Argon2idDerive(benchmark::State& state) {
  for (auto _ : state) {
    Result<Key32> key = argon2id_derive(as_bytes("correct horse battery staple"),
                                        as_bytes("qestrilm:ola"));
    // Keeps the compiler from dropping a derivation whose result is otherwise unused.
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idDerive)->Unit(benchmark::kMillisecond);

void BM_DeriveIdentityFromPassword(benchmark::State& state) {
  for (auto _ : state) {
    Result<IdentityKeys> keys = derive_identity_from_password("ola", "correct horse");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_DeriveIdentityFromPassword)->Unit(benchmark::kMillisecond);

// Two parties made from fixed seeds, so no password derivation is part of the set-up. The keys are
// copied into the states, while a and b stay readable for the public keys and peer ids the
// benchmarks need.
struct Pair {
  IdentityKeys a = identity_keys_from_seed(Key32{1});
  IdentityKeys b = identity_keys_from_seed(Key32{2});
  IdentityState state_a, state_b;
  Pair() {
    **state_a.lock() = a;
    **state_b.lock() = b;
  }
};

// The nine-character word is appended 556 times, giving 5,004 characters, and the last 4 are cut
// off. Built before main, so no benchmark times it.
const std::string kBody = [] {
  std::string s;
  const std::string word = "messages ";
  while (s.size() < 5000) s += word;
  s.resize(5000);
  return s;
}();

void BM_EncryptForPeer5000(benchmark::State& state) {
  Pair p;
  // The recipient's key and id are encoded once outside the loop, which leaves only the sealing
  // command in the timing.
  const std::string remote = hex_encode(p.b.x25519_public);
  const std::string id = peer_id(p.b);
  for (auto _ : state) {
    Result<std::string> sealed = encrypt_for_peer(p.state_a, remote, id, kBody);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts the 5,000 plaintext bytes per call, not the sealed text, so the rate compares directly
  // with the decrypting one.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBody.size()));
}
BENCHMARK(BM_EncryptForPeer5000)->Unit(benchmark::kMicrosecond);

void BM_DecryptFromPeer5000(benchmark::State& state) {
  Pair p;
  // Sealed once by the first party; each iteration opens this same text.
  const std::string sealed =
      *encrypt_for_peer(p.state_a, hex_encode(p.b.x25519_public), peer_id(p.b), kBody);
  // The roles turn round here: the second party's state opens the text, so the remote key and id
  // are the sender's.
  const std::string remote = hex_encode(p.a.x25519_public);
  const std::string id = peer_id(p.a);
  for (auto _ : state) {
    Result<std::string> text = decrypt_from_peer(p.state_b, remote, id, sealed);
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBody.size()));
}
BENCHMARK(BM_DecryptFromPeer5000)->Unit(benchmark::kMicrosecond);

void BM_VerifyKeyExchange(benchmark::State& state) {
  Pair p;
  const std::string msg = hex_encode(p.a.x25519_public);
  // Signing happens once, before the loop, so only verification is timed. The signer's own peer id
  // is what the signature is checked against.
  const std::string sig = *sign_key_exchange(p.state_a, msg);
  const std::string pk = peer_id(p.a);
  for (auto _ : state) {
    Result<bool> ok = verify_key_exchange(pk, msg, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyKeyExchange)->Unit(benchmark::kMicrosecond);

// What a back end does for each record whose author it checks (a relayed
// copy, a signed invitation, a deletion).
void BM_VerifyMessageAuthor(benchmark::State& state) {
  Pair p;
  // The sender must be the signing party's id, and the loop must pass the same id, group, time,
  // kind and body that were signed; a difference in one of them would measure a mismatch instead
  // of a valid record.
  const std::string sender = peer_id(p.a);
  const std::string body(200, 'b');
  const std::string sig =
      *sign_message_author(p.state_a, "01JBENCH", "group-x", sender, 1'700'000'000'000, "chat", body);
  for (auto _ : state) {
    Result<bool> ok = verify_message_author("01JBENCH", "group-x", sender, 1'700'000'000'000, "chat", body, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyMessageAuthor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvalin
