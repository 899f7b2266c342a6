/* Links the static libcurl of scripts/mingw-libs (with CURL_STATICLIB): a handle
   is made and the version and TLS backend printed. */
#include <stdio.h>
#include <curl/curl.h>
int main(void) {
  curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  CURL *curl = curl_easy_init();
  if (!curl) { puts("curl_easy_init failed"); return 1; }
  printf("libcurl %s, %s, https %s\n", info->version, info->ssl_version,
         (info->features & CURL_VERSION_SSL) ? "yes" : "no");
  curl_easy_cleanup(curl);
  return 0;
}
