#include "regserver/https/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantoro::regserver {
namespace {

// The file's own reason first ("No such file or directory"), then OpenSSL's.
std::string LoadError(const std::string& what, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        return "cannot load the " + what + " " + path + ": " + std::strerror(errno);
    }
    std::fclose(f);
    const unsigned long e = ERR_peek_last_error();
    char text[256] = "not usable";
    if (e != 0) {
        ERR_error_string_n(e, text, sizeof text);
    }
    ERR_clear_error();
    return "cannot load the " + what + " " + path + ": " + text;
}

}  // namespace

bool LoadServerTls(boost::asio::ssl::context& tls, const std::string& certFile,
                   const std::string& keyFile, std::string& error) {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    // Every client is one exchange of a fresh process and never resumes: a session cache
    // and TLS 1.3 tickets would only cost each handshake (locks, allocations, records).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        error = LoadError("certificate", certFile);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = LoadError("key", keyFile);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "cannot load the key " + keyFile + ": it does not match the certificate";
        return false;
    }
    return true;
}

}  // namespace vantoro::regserver
