/* Links the static OpenSSL of scripts/mingw-libs: a TLS client context is made
   and the version printed. */
#include <stdio.h>
#include <openssl/ssl.h>
#include <openssl/crypto.h>
int main(void) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) { puts("SSL_CTX_new failed"); return 1; }
  SSL *ssl = SSL_new(ctx);
  printf("%s; TLS 1.3 ciphers: %s\n", OpenSSL_version(OPENSSL_VERSION), SSL_get_cipher_list(ssl, 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return 0;
}
