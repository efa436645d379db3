/*
 * Computes SHA-256 digests, HMACs and HKDF output through OpenSSL. The first two are single calls
 * that return a fixed 32-byte array, while hkdfSha256 fetches the algorithm and describes its
 * inputs in a parameter list. An OpenSSL failure throws, so no partial or zeroed result is
 * returned.
 */
#include "platform/crypto/Sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace orvell {

namespace {

// OpenSSL takes non-const pointers for inputs it does not change.
void* mutableData(ByteView bytes) {
    // An empty view may carry a null pointer; OpenSSL gets this address instead, with a length of
    // zero.
    static std::uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Sha256Digest sha256(ByteView data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    Sha256Digest mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), mutableData(key), static_cast<int>(key.size()), data.data(), data.size(),
             mac.data(), &length) == nullptr ||
        length != mac.size()) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    return mac;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    // HKDF numbers its 32-byte output blocks with a single byte starting at 1, hence 255 blocks at
    // most.
    if (length > 255 * 32) {
        throw std::invalid_argument("HKDF-SHA-256 gives at most 8160 bytes");
    }
    Bytes output(length);
    // Asking for nothing is answered here, without a call to OpenSSL.
    if (length == 0) {
        return output;
    }
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) {
        throw std::runtime_error("HKDF is not available");
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                      &EVP_KDF_CTX_free);
    // The parameters only point at their data, so this array and the input views must stay alive
    // until the derivation is done. It is a non-const array because the constructor function takes
    // a char pointer; the size 0 there makes OpenSSL measure the string.
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, mutableData(inputKeyMaterial), inputKeyMaterial.size());
    if (!salt.empty()) {  // no salt is the RFC's zero-filled salt
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
    }
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size());
    params[count++] = OSSL_PARAM_construct_end();
    // The context is tested for null here, before the derivation uses it.
    if (!context || EVP_KDF_derive(context.get(), output.data(), output.size(), params) != 1) {
        throw std::runtime_error("HKDF-SHA-256 failed");
    }
    return output;
}

}  // namespace orvell
