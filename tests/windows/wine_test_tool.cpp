// What a black-box check needs from inside a Wine prefix that no shell
// command offers:
//   wine_test_tool trust-ca   adds the PEM certificate in CORVANE_TEST_CA_PEM
//                             to the user's root store, as an administrator
//                             would add a company CA;
//   wine_test_tool cursor     prints the cursor position "x,y" (GetCursorPos).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int trust_ca() {
  const char* pem = std::getenv("CORVANE_TEST_CA_PEM");
  if (pem == nullptr) {
    std::fprintf(stderr, "CORVANE_TEST_CA_PEM is not set\n");
    return 2;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "CORVANE_TEST_CA_PEM is not a PEM certificate\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr) ||
      !CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), size)) {
    std::fprintf(stderr, "adding the certificate failed: error %lu\n", GetLastError());
    return 1;
  }
  return 0;
}

int cursor() {
  // Physical pixels, as the core places the cursor.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  POINT point{};
  if (!GetCursorPos(&point)) {
    std::fprintf(stderr, "GetCursorPos failed: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("%ld,%ld\n", point.x, point.y);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "trust-ca") == 0) return trust_ca();
  if (argc == 2 && std::strcmp(argv[1], "cursor") == 0) return cursor();
  std::fprintf(stderr, "usage: wine_test_tool trust-ca | cursor\n");
  return 2;
}
