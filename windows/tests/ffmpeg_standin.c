/* A stand-in for ffmpeg.exe in the Wine tests, where no Windows ffmpeg is at
 * hand: called as the program calls ffmpeg ("-y -i IN ... OUT"), it writes
 * OUT as an Ogg page marker followed by IN's bytes, so that the service
 * takes the upload for a compressed one. Wide arguments, so that paths with
 * any letters reach it whole.
 *
 * With VANTORELL_STANDIN_HOLD naming a file, it stands for a compression that
 * takes for ever: after the marker it appends a line to that file every
 * 200 ms and never ends, so a test sees whether it still runs. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static void hold_for_ever(const wchar_t* beat_file) {
  for (;;) {
    FILE* beat = _wfopen(beat_file, L"ab");
    if (beat != NULL) {
      fputs("still compressing\n", beat);
      fclose(beat);
    }
    Sleep(200);
  }
}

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
  const wchar_t* hold = _wgetenv(L"VANTORELL_STANDIN_HOLD");
  if (hold != NULL && *hold != L'\0') {
    fflush(out);
    hold_for_ever(hold);
  }
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, got, out);
  fclose(in);
  return fclose(out) == 0 ? 0 : 1;
}
