/* A stand-in for ffmpeg.exe in the Wine tests, where no Windows ffmpeg is at
 * hand: called as the program calls ffmpeg ("-y -i IN ... OUT"), it writes
 * OUT as an Ogg page marker followed by IN's bytes, so that the service
 * takes the upload for a compressed one. Wide arguments, so that paths with
 * any letters reach it whole. */
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* input = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (wcscmp(argv[i], L"-i") == 0) input = argv[i + 1];
  }
  if (input == NULL || argc < 4) {
    fputs("usage: ffmpeg -y -i INPUT ... OUTPUT\n", stderr);
    return 2;
  }
  FILE* in = _wfopen(input, L"rb");
  if (in == NULL) {
    fputws(L"cannot open the input\n", stderr);
    return 1;
  }
  FILE* out = _wfopen(argv[argc - 1], L"wb");
  if (out == NULL) {
    fclose(in);
    fputws(L"cannot open the output\n", stderr);
    return 1;
  }
  char buffer[65536];
  size_t got;
  fputs("OggS", out);
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, got, out);
  fclose(in);
  return fclose(out) == 0 ? 0 : 1;
}
