// A view-screen exchange computed outside this code base (Python's hashlib
// and the cryptography package), for tests on both sides of it: the host
// and viewer keys are RFC 8032 section 7.1 tests 1 and 2, the nonce is the
// bytes 0x80..0x9f.
#pragma once

namespace corvane::test_vector {

inline constexpr char kHostSeed[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char kHostPublic[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr char kViewerSeed[] =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr char kViewerPublic[] =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Ed25519 public key of the all-zero seed: a third device.
inline constexpr char kOtherPublic[] =
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
inline constexpr char kRequestId[] = "00112233445566778899aabbccddeeff";
inline constexpr unsigned char kFirstNonceByte = 0x80;

inline constexpr char kStatement[] =
    "436f7276616e6520766965772d73637265656e20726571756573742061757468656e7469636174696f6e207632"
    "0021fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b939f713d0a644253f04529421"
    "b9f51b9b08979d08295959c4f3990ee617f5139f0100112233445566778899aabbccddeeff8081828384858687"
    "88898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
// The viewer's signature over kStatement.
inline constexpr char kViewerSignature[] =
    "d0f468834f896c7c0019fb475793c9110af7deccc70d7f95c3079f309594950b6c5c6cffe05fcfe48bdc97072795"
    "523f491a884c2b35b3c1dd9d7fb38eaf170e";

}  // namespace corvane::test_vector
