// NFC conversion and case-insensitive comparison over ICU, working on UTF-16
// copies of the UTF-8 input. Ill-formed input is never "repaired": callers get
// their bytes back or a byte-wise comparison.
#include "platform/Unicode.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstring>
#include <string>

namespace {

bool is_ascii(const char* s) {
  // Pure ASCII text is already NFC, so ICU is skipped.
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// Strict UTF-8 to UTF-16: false for ill-formed input (no substitution).
bool to_utf16(const char* s, std::u16string& out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  // The first call, with a null buffer, only measures. U_BUFFER_OVERFLOW_ERROR is the expected
  // answer; any other failure means the bytes are not convertible UTF-8.
  u_strFromUTF8(nullptr, 0, &length, s, -1, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out.resize(static_cast<size_t>(length));
  err = U_ZERO_ERROR;
  // The capacity equals the length, so ICU leaves out the terminating NUL and reports only a
  // warning, which U_SUCCESS accepts.
  u_strFromUTF8(out.data(), length, &length, s, -1, &err);
  return U_SUCCESS(err);
}

bool to_utf8(const std::u16string& s, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  std::string bytes(static_cast<size_t>(length), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(bytes.data(), length, &length, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return false;
  // out is assigned only after both calls succeed, so a failure leaves the caller's string
  // untouched.
  out = std::move(bytes);
  return true;
}

}  // namespace

std::string ToPrecomposedUTF8(const char* text) {
  if (!text) return std::string();
  if (is_ascii(text)) return std::string(text);
  std::u16string wide;
  if (!to_utf16(text, wide)) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return std::string(text);
  const int32_t n = static_cast<int32_t>(wide.size());
  // Text that is already NFC comes back without normalising. If the check fails, the code falls
  // through to a full normalize.
  if (unorm2_isNormalized(nfc, wide.data(), n, &err) && U_SUCCESS(err)) return std::string(text);
  err = U_ZERO_ERROR;
  // Measures the NFC length first, the same two-call pattern as the conversions.
  int32_t length = unorm2_normalize(nfc, wide.data(), n, nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(text);
  std::u16string composed(static_cast<size_t>(length), u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(nfc, wide.data(), n, composed.data(), length, &err);
  std::string out;
  // Any failure hands back the original bytes.
  if (U_FAILURE(err) || !to_utf8(composed, out)) return std::string(text);
  return out;
}

std::string ToPrecomposedUTF8(const std::string& text) { return ToPrecomposedUTF8(text.c_str()); }

int CompareUTF8CaseInsensitive(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  std::u16string wa, wb;
  // When either text is ill-formed, the bytes are compared as they are, so every pair still gets
  // an order.
  if (!to_utf16(a, wa) || !to_utf16(b, wb)) return strcmp(a, b);
  UErrorCode err = U_ZERO_ERROR;
  int32_t r = u_strCaseCompare(wa.data(), static_cast<int32_t>(wa.size()), wb.data(), static_cast<int32_t>(wb.size()),
                               U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &err);
  if (U_FAILURE(err)) return strcmp(a, b);
  return r;
}
