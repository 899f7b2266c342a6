// The system's certificate authorities on Windows: the ROOT store's
// certificates reach OpenSSL's store, and a root limited to other purposes
// does not.
#include <gtest/gtest.h>

// Windows' headers before OpenSSL's (see os_tls_roots.cpp).
#include "platform/windows/os_tls_roots.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/os/tls_roots.hpp"

namespace vantorell::win {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

Context new_client_context() { return Context(SSL_CTX_new(TLS_client_method())); }

int trusted_count(SSL_CTX* context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
}

// A self-signed certificate with the common name `name`, serial `serial` and
// the given X.509v3 extensions (by NID, in OpenSSL's configuration syntax),
// DER-encoded.
std::vector<unsigned char> self_signed_der(const char* name, long serial,
                                           std::initializer_list<std::pair<int, const char*>> extensions) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::vector<unsigned char> out(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A self-signed certificate with no purposes of its own.
std::vector<unsigned char> self_signed_der() { return self_signed_der("test root", 1, {}); }

TEST(OsTlsRoots, TheSystemRootStoreFillsTheContextsStore) {
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(root, nullptr);
  const bool has_roots = first != nullptr;
  if (first) CertFreeCertificateContext(first);
  CertCloseStore(root, 0);
  // Wine fills its ROOT store from the host's certificate authorities.
  if (!has_roots) GTEST_SKIP() << "this system's ROOT store is empty";

  const Context context = new_client_context();
  ASSERT_TRUE(os::trust_system_roots(context.get()).ok());
  EXPECT_GT(trusted_count(context.get()), 0);
}

// The purposes a root is trusted for, set on the store's copy as a user or
// administrator sets them, decide whether it may vouch for a server.
TEST(OsTlsRoots, OnlyRootsValidForServerAuthenticationAreTrusted) {
  const std::vector<unsigned char> der = self_signed_der();
  ASSERT_FALSE(der.empty());
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char code_signing[] = szOID_PKIX_KP_CODE_SIGNING;
  struct Case {
    const char* what;
    std::vector<char*> purposes;  // none: the property is not set
    bool trusted;
  };
  const Case cases[] = {
      {"no purposes set", {}, true},
      {"code signing only", {code_signing}, false},
      {"code signing and server authentication", {code_signing, server_auth}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &added));
    if (!c.purposes.empty()) {
      std::vector<char*> purposes = c.purposes;
      CERT_ENHKEY_USAGE usage{static_cast<DWORD>(purposes.size()), purposes.data()};
      ASSERT_TRUE(CertSetEnhancedKeyUsage(added, &usage));
    }
    CertFreeCertificateContext(added);

    const Context context = new_client_context();
    const Status status = trust_roots_from(store, context.get());
    CertCloseStore(store, 0);
    EXPECT_EQ(status.ok(), c.trusted);
    EXPECT_EQ(trusted_count(context.get()), c.trusted ? 1 : 0);
  }
}

// A self-signed server certificate for "localhost" and 127.0.0.1, DER.
std::vector<unsigned char> localhost_der() {
  return self_signed_der("localhost", 7,
                         {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_basic_constraints, "critical,CA:TRUE"}});
}

// The system's chain engine refuses a root it does not know. Trusted roots,
// other names and the Disallowed store are exercised by a wss:// session
// under Wine (network.test.mjs): Wine reads the stores once per process, so
// a certificate stored by the test itself would not count.
TEST(OsTlsChain, TheSystemsEngineRefusesAnUnknownRoot) {
  const std::vector<unsigned char> der = localhost_der();
  ASSERT_FALSE(der.empty());
  const ChainVerdict unknown = judge_server_chain({der}, "localhost");
  EXPECT_FALSE(unknown.trusted);
  EXPECT_EQ(unknown.x509_error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << unknown.reason;
  EXPECT_FALSE(judge_server_chain({der}, "127.0.0.2").trusted);
  EXPECT_FALSE(judge_server_chain({}, "localhost").trusted);
}

// The Disallowed store's verdict on a chain of two: a listed certificate
// anywhere in it refuses it, and so does a store that could not be opened
// (null), which could vouch for nothing.
TEST(OsTlsChain, TheDisallowedCheckRefusesAListedCertificateAndAnUnreadableStore) {
  const std::vector<unsigned char> leaf_der = self_signed_der("leaf", 7, {});
  const std::vector<unsigned char> root_der = self_signed_der("root", 8, {});
  const auto context_of = [](const std::vector<unsigned char>& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  };
  PCCERT_CONTEXT leaf = context_of(leaf_der);
  PCCERT_CONTEXT root = context_of(root_der);
  ASSERT_NE(leaf, nullptr);
  ASSERT_NE(root, nullptr);
  CERT_CHAIN_ELEMENT elements[2]{};
  elements[0].cbSize = elements[1].cbSize = sizeof(CERT_CHAIN_ELEMENT);
  elements[0].pCertContext = leaf;
  elements[1].pCertContext = root;
  PCERT_CHAIN_ELEMENT element_list[] = {&elements[0], &elements[1]};
  CERT_SIMPLE_CHAIN chain{};
  chain.cbSize = sizeof chain;
  chain.cElement = 2;
  chain.rgpElement = element_list;

  const auto store_with = [](std::initializer_list<PCCERT_CONTEXT> certificates) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (PCCERT_CONTEXT certificate : certificates) {
      CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_ALWAYS, nullptr);
    }
    return store;
  };
  struct Case {
    const char* store;
    HCERTSTORE disallowed;
    Distrust expected;
  };
  const Case cases[] = {
      {"empty", store_with({}), Distrust::None},
      {"the leaf listed", store_with({leaf}), Distrust::Listed},
      {"the root listed", store_with({root}), Distrust::Listed},
      {"not opened", nullptr, Distrust::StoreUnreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distrust_of(c.disallowed, chain), c.expected) << c.store;
    if (c.disallowed != nullptr) CertCloseStore(c.disallowed, 0);
  }
  CertFreeCertificateContext(leaf);
  CertFreeCertificateContext(root);
}

}  // namespace
}  // namespace vantorell::win
