// The flat reading of a call's input that the guests of this folder share: the first
// string member of a name, found by its text. Include after zar_guest.h.
#pragma once

// The text of the first string member key of in; its length, -1 when absent.
static int32_t member(const char* in, int32_t n, const char* key, const char** val) {
  char pat[64];
  int32_t k = (int32_t)strlen(key);
  pat[0] = '"';
  memcpy(pat + 1, key, (size_t)k);
  memcpy(pat + 1 + k, "\":\"", 3);
  k += 4;
  for (int32_t i = 0; i + k <= n; i++) {
    if (memcmp(in + i, pat, (size_t)k) != 0) continue;
    int32_t j = i + k;
    while (j < n && in[j] != '"') j++;
    *val = in + i + k;
    return j - (i + k);
  }
  return -1;
}
