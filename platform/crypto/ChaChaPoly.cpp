/*
 * Encrypts and authenticates byte strings with OpenSSL, keeping nonce, ciphertext and tag together
 * in one buffer. seal lays out that buffer and open splits it by the same sizes, so the two must
 * change together. Each call uses a cipher context of its own, and no state is kept between calls.
 * A failed OpenSSL step makes seal throw, while open answers none; wrong key sizes and a missing
 * context throw in both.
 */
#include "platform/crypto/ChaChaPoly.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include "platform/crypto/SecureRandom.hpp"

namespace orvell {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The context is owned by a unique_ptr, so it is freed on every way out, exceptions included.
CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::runtime_error("ChaCha20-Poly1305 is not available");
    }
    return context;
}

void checkSizes(ByteView key, std::size_t textSize, ByteView additionalData) {
    if (key.size() != ChaChaPoly::keySize) {
        throw std::invalid_argument("ChaCha20-Poly1305 takes a 32-byte key");
    }
    // OpenSSL's update calls take lengths as int; this limit keeps the later casts from
    // overflowing.
    if (textSize > INT_MAX || additionalData.size() > INT_MAX) {
        throw std::invalid_argument("ChaCha20-Poly1305 input too large");
    }
}

}  // namespace

Bytes ChaChaPoly::seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
    checkSizes(key, plaintext.size(), additionalData);
    if (nonce.size() != nonceSize) {
        throw std::invalid_argument("ChaCha20-Poly1305 takes a 12-byte nonce");
    }
    // One allocation holds the whole box. For 5 bytes of plaintext it is 12 + 5 + 16 = 33: nonce
    // at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
    Bytes box(nonceSize + plaintext.size() + tagSize);
    std::copy(nonce.begin(), nonce.end(), box.begin());
    std::uint8_t* ciphertext = box.data() + nonceSize;

    CipherContext context = newContext();
    int length = 0;
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) == 1;
    // A null output marks this input as additional data: it is authenticated but not encrypted or
    // stored in the box. It must go in before the text, and open has to pass the same bytes.
    if (ok && !additionalData.empty()) {
        ok = EVP_EncryptUpdate(context.get(), nullptr, &length, additionalData.data(),
                               static_cast<int>(additionalData.size())) == 1;
    }
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(context.get(), ciphertext, &length, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
    }
    // Final completes the tag, so it must run before the tag is read. The ciphertext is as long as
    // the plaintext, so the tag starts right after it.
    ok = ok && EVP_EncryptFinal_ex(context.get(), ciphertext + plaintext.size(), &length) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                                   ciphertext + plaintext.size()) == 1;
    if (!ok) {
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    }
    return box;
}

Bytes ChaChaPoly::sealWithRandomNonce(ByteView key, ByteView plaintext, ByteView additionalData) {
    // The nonce needs no separate storage, since seal puts it at the front of the box, where open
    // reads it.
    const Bytes nonce = randomBytes(nonceSize);
    return seal(key, nonce, plaintext, additionalData);
}

std::optional<Bytes> ChaChaPoly::open(ByteView key, ByteView combined, ByteView additionalData) {
    // Keeps the subtraction below from wrapping around. A box of exactly 28 bytes goes on and, if
    // its tag holds, gives an empty plaintext. This test precedes the key check, so a short box
    // gives none whatever the key's size.
    if (combined.size() < nonceSize + tagSize) {
        return std::nullopt;
    }
    checkSizes(key, combined.size(), additionalData);
    const ByteView nonce = combined.first(nonceSize);
    const ByteView ciphertext = combined.subspan(nonceSize, combined.size() - nonceSize - tagSize);
    const ByteView tag = combined.last(tagSize);

    Bytes plaintext(ciphertext.size());
    CipherContext context = newContext();
    int length = 0;
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()) == 1;
    if (ok && !additionalData.empty()) {
        ok = EVP_DecryptUpdate(context.get(), nullptr, &length, additionalData.data(),
                               static_cast<int>(additionalData.size())) == 1;
    }
    if (ok && !ciphertext.empty()) {
        ok = EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                               static_cast<int>(ciphertext.size())) == 1;
    }
    // The expected tag must be set before Final, which compares it. The control call takes a
    // non-const pointer, hence the cast.
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                                   const_cast<std::uint8_t*>(tag.data())) == 1;
    // Final checks the tag; a box that fails it gives nothing, not even partial plaintext.
    ok =
        ok && EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &length) == 1;
    if (!ok) {
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace orvell
