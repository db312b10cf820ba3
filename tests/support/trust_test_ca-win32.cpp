// Adds a test CA to, or removes it from, the current user's Root store of the Wine prefix the tests
// run in, so WinHTTP in processes started afterwards trusts the local status service.
//   trust_test_ca add|remove <ca.pem>
// Both first remove every certificate with the same subject, left over from earlier runs.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreCloser>;

struct CertFreer {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

int complain(const char* what) {
  std::fprintf(stderr, "trust_test_ca: %s failed (error %lu)\n", what, GetLastError());
  return 1;
}

// The DER bytes of the first certificate in a PEM file; empty when there is none.
std::vector<BYTE> readPem(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                           nullptr, &size, nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

void removeSameSubject(HCERTSTORE store, PCCERT_CONTEXT ca) {
  for (;;) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                                      &ca->pCertInfo->Subject, nullptr);
    if (found == nullptr) return;
    CertDeleteCertificateFromStore(found);  // frees `found`
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "add" && mode != "remove") {
    std::fprintf(stderr, "usage: trust_test_ca add|remove <ca.pem>\n");
    return 2;
  }
  std::vector<BYTE> der = readPem(argv[2]);
  if (der.empty()) {
    std::fprintf(stderr, "trust_test_ca: no certificate in %s\n", argv[2]);
    return 1;
  }
  Cert ca(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  if (!ca) return complain("CertCreateCertificateContext");
  // The registry store itself rather than the system store's collection: Wine keeps a reference to
  // the collection after a deletion, so closing it never writes the changes back.
  Store root(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
  if (!root) return complain("CertOpenStore");

  removeSameSubject(root.get(), ca.get());
  if (mode == "add" &&
      !CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    return complain("CertAddEncodedCertificateToStore");
  if (!CertControlStore(root.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr)) return complain("CertControlStore");
  return 0;
}
