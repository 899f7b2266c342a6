// Puts a DER certificate into, or takes it out of, one of the current
// user's system certificate stores, as a user or an administrator would:
//   cert_store_tool add|remove Root|Disallowed FILE.der
// Exits 0 on success and 1 with a line on standard error otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: cert_store_tool add|remove STORE FILE.der\n", stderr);
    return 1;
  }
  const bool add = std::wcscmp(argv[1], L"add") == 0;
  std::ifstream file(argv[3], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fputs("cert_store_tool: cannot read the certificate\n", stderr);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, argv[2]);
  if (store == nullptr) {
    std::fprintf(stderr, "cert_store_tool: cannot open the store (%lu)\n", GetLastError());
    return 1;
  }
  PCCERT_CONTEXT certificate = nullptr;
  BOOL done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &certificate);
  // Removing: the store's own copy, found by adding the same certificate.
  if (done && !add) done = CertDeleteCertificateFromStore(certificate);
  else if (certificate != nullptr) CertFreeCertificateContext(certificate);
  CertCloseStore(store, 0);
  if (!done) {
    std::fprintf(stderr, "cert_store_tool: the store refused (%lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
