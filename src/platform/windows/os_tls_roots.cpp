// Windows' headers first: OpenSSL's undefine the names wincrypt.h takes
// from it (X509_NAME and others) only when they come after.
#include "platform/windows/os_tls_roots.hpp"

#include "core/os/tls_roots.hpp"

#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace vantorell::win {

namespace {

// A root that the user or an administrator limited to other purposes (code
// signing, e-mail) must not vouch for a web server.
bool trusted_for_server_authentication(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  // An empty list is "every purpose" when the certificate names none
  // (CRYPT_E_NOT_FOUND), "no purpose" when its purposes exclude each other;
  // only the first sets the error, so it is cleared first.
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

}  // namespace

Status trust_roots_from(HCERTSTORE store, SSL_CTX* context) {
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  int added = 0;
  PCCERT_CONTEXT certificate = nullptr;
  // Each call frees the context it is given, so the loop leaks none.
  while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (!trusted_for_server_authentication(certificate)) continue;
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) continue;
    // A certificate that is already there is not an error worth stopping for.
    if (X509_STORE_add_cert(trusted, parsed) == 1) ++added;
    X509_free(parsed);
  }
  if (added == 0) return make_error("the system's root certificate store holds no usable certificate");
  return {};
}

}  // namespace vantorell::win

namespace vantorell::os {

// OpenSSL knows no Windows certificate store: the certificates of the
// user's trusted root store (which includes the machine's) are copied into
// the context's own store, once per context.
Status trust_system_roots(SSL_CTX* context) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return make_error("cannot open the system's root certificate store");
  Status trusted = win::trust_roots_from(store, context);
  CertCloseStore(store, 0);
  return trusted;
}

}  // namespace vantorell::os
