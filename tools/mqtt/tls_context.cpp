/*
 * Builds an OpenSSL client context that verifies the broker against the host it was configured
 * with. The files are checked first, then loaded into the context, and the expected name or
 * address is set on its verify parameters. Two callbacks run during handshakes and find their
 * State through the context's ex data: one sends the host name as SNI, the other records why
 * verification failed. An owner reads that reason with verify_failure() and resets it with
 * clear_failure(), because the first one recorded stays until then.
 */
#include "tls_context.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mqtt {

struct TlsContext::State {
  std::string host;
  bool host_is_name = true;
  std::string failure;
};

namespace {

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Freer {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFreer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioCloser>;

// An encrypted key would ask for a pass phrase on the terminal: refuse it instead.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// The file opened for reading, or none with *why.
Bio open_file(const std::string& path, std::string* why) {
  // The fopen probe is there for errno, which gives the message a readable cause; the BIO is
  // opened separately afterwards.
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::fclose(probe);
  Bio bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) *why = "cannot read " + path;
  return bio;
}

std::string check_ca_file(const std::string& path) {
  std::string why;
  Bio bio = open_file(path, &why);
  if (!bio) return why;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, no_pass_phrase, nullptr);
  int certificates = 0;
  // The reader also returns keys and revocation lists, so only entries that carry a certificate
  // count. infos is null when parsing failed, which leaves the count at 0.
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
    if (sk_X509_INFO_value(infos, i)->x509) ++certificates;
  if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (certificates == 0) return path + " holds no PEM certificate (a CA file must be PEM)";
  return "";
}

int tls_state_index() {
  // The function-local static registers one index for the whole process, however many contexts are
  // made.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsContext::State* state_of(const SSL* ssl) {
  return static_cast<TlsContext::State*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tls_state_index()));
}

int remember_failure(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (TlsContext::State* state = ssl ? state_of(ssl) : nullptr) {
    // Keeps the first reason only. The verdict itself is returned unchanged, so this callback
    // never turns a failed check into a passed one.
    if (state->failure.empty())
      state->failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// libmosquitto names the numeric address it was given as SNI; the broker's name goes instead,
// set before the client's first handshake message is built.
void send_name(const SSL* ssl, int where, int) {
  // OpenSSL calls this at many points of a connection; only the start of a handshake is early
  // enough to set the name.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  const TlsContext::State* state = state_of(ssl);
  if (state && state->host_is_name)
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), state->host.c_str());
}

}  // namespace

std::string check_tls_files(const TlsFiles& files) {
  std::string why;
  if (!files.cafile.empty()) {
    if (const std::string e = check_ca_file(files.cafile); !e.empty()) return e;
  }
  if (!files.capath.empty()) {
    DIR* dir = opendir(files.capath.c_str());
    if (!dir) return "cannot read the folder " + files.capath + ": " + std::strerror(errno);
    closedir(dir);
  }
  // True when exactly one of the two is given. After this, testing certfile alone is enough to
  // know about both.
  if (files.certfile.empty() != files.keyfile.empty())
    return "a client certificate and its key go together";
  if (files.certfile.empty()) return "";
  std::unique_ptr<X509, X509Freer> certificate;
  {
    Bio bio = open_file(files.certfile, &why);
    if (!bio) return why;
    certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
  }
  // OpenSSL's error queue belongs to the thread and outlives the call that filled it. A leftover
  // entry could make SSL_get_error report a later, unrelated operation as failed.
  ERR_clear_error();
  // An expired one is not refused here: the receiver must keep taking reports, and the broker's
  // refusal says why at each attempt.
  if (!certificate) return files.certfile + " is not a PEM certificate";
  std::unique_ptr<EVP_PKEY, KeyFreer> key;
  {
    Bio bio = open_file(files.keyfile, &why);
    if (!bio) return why;
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  }
  ERR_clear_error();
  if (!key) return files.keyfile + " is not an unencrypted PEM private key";
  const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches)
    return "the key in " + files.keyfile + " does not match the certificate in " + files.certfile;
  return "";
}

TlsContext::TlsContext(const TlsFiles& files, const std::string& host)
    : state_(std::make_unique<State>()) {
  if (const std::string why = check_tls_files(files); !why.empty()) throw std::runtime_error(why);
  state_->host = host;
  in6_addr probe{};
  state_->host_is_name = inet_pton(AF_INET, host.c_str(), &probe) != 1 &&
                         inet_pton(AF_INET6, host.c_str(), &probe) != 1;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw std::runtime_error("cannot set up TLS");
  // The destructor does not run when a constructor throws, so the context has to be freed here.
  auto fail = [&](const std::string& why) {
    ERR_clear_error();
    SSL_CTX_free(ctx_);
    throw std::runtime_error(why);
  };
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
  if (files.cafile.empty() && files.capath.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) fail("cannot load the system's CAs");
  } else if (SSL_CTX_load_verify_locations(
                 ctx_, files.cafile.empty() ? nullptr : files.cafile.c_str(),
                 files.capath.empty() ? nullptr : files.capath.c_str()) != 1) {
    fail("cannot load the CAs of " + files.cafile + files.capath);
  }
  if (!files.certfile.empty()) {
    // The chain file call also loads intermediate certificates that follow the client's own in the
    // file. The certificate goes in before the key so that the two can be compared.
    if (SSL_CTX_use_certificate_chain_file(ctx_, files.certfile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, files.keyfile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1)
      fail("cannot use the client certificate " + files.certfile);
  }
  // Connections inherit these parameters when they are created from the context, so the expected
  // peer must be set before the context is handed out. Names and addresses are matched against
  // different certificate entries, hence the two calls.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx_);
  const bool named = state_->host_is_name ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1
                                          : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!named) fail("cannot check certificates against " + host);
  // The context stores a bare pointer and does not own the State.
  SSL_CTX_set_ex_data(ctx_, tls_state_index(), state_.get());
  // Without SSL_VERIFY_PEER a client would carry on with the handshake after a failed check.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, remember_failure);
  SSL_CTX_set_info_callback(ctx_, send_name);
  ERR_clear_error();
}

TlsContext::~TlsContext() {
  // This drops one reference only. Connections still holding the context would reach State through
  // their callbacks, so they must be gone before this object is.
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsContext::verify_failure() const { return state_->failure; }
void TlsContext::clear_failure() { state_->failure.clear(); }

}  // namespace mqtt
