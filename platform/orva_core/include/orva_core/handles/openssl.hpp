// orva_core/handles/openssl.hpp: owners for OpenSSL handles.
//   orva_core::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
//   orva_core::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
// Link OpenSSL (libcrypto) where you include this header.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {

using BioPtr = CHandle<BIO, BIO_free_all>;
using EvpPkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = CHandle<X509, X509_free>;

}  // namespace orva_core
