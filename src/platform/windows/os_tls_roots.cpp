// Windows' headers first: OpenSSL's undefine the names wincrypt.h takes
// from it (X509_NAME and others) only when they come after.
#include "platform/windows/os_tls_roots.hpp"

#include "core/os/tls_roots.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/windows/win_text.hpp"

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

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

ChainVerdict refused(int x509_error, std::string reason) { return ChainVerdict{false, x509_error, std::move(reason)}; }

int x509_error_for(DWORD policy_error) {
  switch (static_cast<HRESULT>(policy_error)) {
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_EXPLICIT_DISTRUST:
      return X509_V_ERR_CERT_REJECTED;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

bool is_ip_address(std::string_view host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(std::string(host).c_str());
  if (address == nullptr) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

}  // namespace

// Windows' engine refuses a certificate of the Disallowed store by itself
// since Windows 8; asking the store too keeps that true where the engine
// does not (older systems, Wine).
Distrust distrust_of(HCERTSTORE disallowed, const CERT_SIMPLE_CHAIN& chain) {
  // A store that cannot be read cannot clear anyone: the chain is refused.
  if (disallowed == nullptr) return Distrust::StoreUnreadable;
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const Certificate found(CertFindCertificateInStore(disallowed, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                       CERT_FIND_EXISTING, chain.rgpElement[i]->pCertContext,
                                                       nullptr));
    if (found) return Distrust::Listed;
  }
  return Distrust::None;
}

namespace {

// Revocation best effort, as the system's browser checks it: from what the
// system already knows (its cached lists and answers), without waiting on
// the network during the handshake; only a certificate known to be revoked
// refuses, an unknown status does not. Apart from the policy check, where a
// status the system could not learn would stand before a wrong name.
bool known_revoked(PCCERT_CONTEXT leaf, HCERTSTORE sent, CERT_CHAIN_PARA& para) {
  const DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, flags, nullptr, &built)) return false;
  const Chain chain(built);
  return (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0;
}

// The system's whole judgement of one server chain: OpenSSL's chain check is
// replaced by it (SSL_CTX_set_cert_verify_callback), so its verdict is the
// handshake's.
int verify_with_system_engine(X509_STORE_CTX* context, void* /*unused*/) {
  std::vector<std::vector<unsigned char>> chain;
  const auto add_der = [&chain](X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) return;
    chain.emplace_back(der, der + size);
    OPENSSL_free(der);
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(context); leaf != nullptr) add_der(leaf);
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context); sent != nullptr) {
    for (int i = 0; i < sk_X509_num(sent); ++i) add_der(sk_X509_value(sent, i));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  std::string host;
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0); name != nullptr) {
    host = name;
  } else if (char* address = X509_VERIFY_PARAM_get1_ip_asc(param); address != nullptr) {
    host = address;
    OPENSSL_free(address);
  }
  const ChainVerdict verdict = host.empty() ? refused(X509_V_ERR_HOSTNAME_MISMATCH, "no host name to check")
                                            : judge_server_chain(chain, host);
  X509_STORE_CTX_set_error(context, verdict.trusted ? X509_V_OK : verdict.x509_error);
  return verdict.trusted ? 1 : 0;
}

}  // namespace

ChainVerdict judge_server_chain(const std::vector<std::vector<unsigned char>>& chain, std::string_view host) {
  if (chain.empty()) return refused(X509_V_ERR_UNSPECIFIED, "the server sent no certificate");
  const Store sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return refused(X509_V_ERR_UNSPECIFIED, win32_error_text(GetLastError()));
  PCCERT_CONTEXT added = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, chain[i].data(),
                                          static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING,
                                          i == 0 ? &added : nullptr)) {
      if (i == 0) return refused(X509_V_ERR_UNSPECIFIED, "the server's certificate cannot be read");
    }
  }
  const Certificate leaf(added);

  // An address is compared by OpenSSL: the SSL policy compares names only.
  const bool by_address = is_ip_address(host);
  if (by_address) {
    const unsigned char* der = chain[0].data();
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(chain[0].size()));
    const bool matches = parsed != nullptr && X509_check_ip_asc(parsed, std::string(host).c_str(), 0) == 1;
    X509_free(parsed);
    if (!matches) return refused(X509_V_ERR_IP_ADDRESS_MISMATCH, "the certificate is not for this address");
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para, 0, nullptr, &built)) {
    return refused(X509_V_ERR_UNSPECIFIED, win32_error_text(GetLastError()));
  }
  const Chain system_chain(built);

  std::wstring server_name = by_address ? std::wstring() : to_utf16(std::string(host));
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = by_address ? nullptr : server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, system_chain.get(), &policy, &status)) {
    return refused(X509_V_ERR_UNSPECIFIED, win32_error_text(GetLastError()));
  }
  if (status.dwError != 0) return refused(x509_error_for(status.dwError), win32_error_text(status.dwError));
  if (system_chain->cChain == 0) return refused(X509_V_ERR_CERT_UNTRUSTED, "the system built no chain");
  const Store disallowed(CertOpenSystemStoreW(0, L"Disallowed"));
  switch (distrust_of(disallowed.get(), *system_chain->rgpChain[0])) {
    case Distrust::None: break;
    case Distrust::Listed:
      return refused(X509_V_ERR_CERT_REJECTED, "a certificate of the chain is in the Disallowed store");
    case Distrust::StoreUnreadable:
      return refused(X509_V_ERR_CERT_REJECTED,
                     "the Disallowed certificate store cannot be opened: " + win32_error_text(GetLastError()));
  }
  if (known_revoked(leaf.get(), sent.get(), para)) {
    return refused(X509_V_ERR_CERT_REVOKED, "a certificate of the chain is revoked");
  }
  return ChainVerdict{true, X509_V_OK, {}};
}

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

// OpenSSL's own chain check knows only the certificates copied into its
// store; the system's engine also fetches roots on demand and honours the
// Disallowed store and the administrator's policies.
Status use_system_trust(SSL_CTX* context) {
  SSL_CTX_set_cert_verify_callback(context, win::verify_with_system_engine, nullptr);
  return {};
}

}  // namespace vantorell::os
