// A small HTTP/1.1 server on 127.0.0.1 for the service tests: it runs on its own thread (the
// code under test blocks its callers while it waits), answers each path with a set status, body
// and delay (or what a handler makes for paths not set), counts the requests per path, and
// closes every connection after one answer. An endless answer repeats its body with no length
// until the client closes the connection (counted by clientClosed()); a trickled one sends its
// body a byte at a time, a pause between bytes, until the body ends or the client closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class HttpServer
{
public:
    struct Answer {
        int status = 200;
        std::string body;
        int delayMs = 0;
        std::string contentType = "text/plain";
        std::string headers; // further header lines, each ending in "\r\n"
        bool endless = false; // the body, again and again, until the client closes
        int trickleMs = 0;    // the body one byte at a time, this far apart
    };
    using Handler = std::function<std::optional<Answer>(const std::string &path)>;

    HttpServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~HttpServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void set(const std::string &path, Answer answer)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_answers[path] = std::move(answer);
    }
    // Answers the paths that have no set answer (called on the server's threads).
    void setHandler(Handler handler)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_handler = std::move(handler);
    }
    int requests(const std::string &path)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_count[path];
    }
    // Requests so far, by path.
    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_count;
    }
    // Endless answers whose client closed the connection, and the bytes of body they sent.
    int clientClosed() const { return m_client_closed; }
    long long endlessBytes() const { return m_endless_bytes; }
    int total()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        int n = 0;
        for (const auto &[p, c] : m_count)
            n += c;
        return n;
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++m_serving;
            std::thread([this, c] { serve(c); }).detach();
        }
        // Wait for the connections still being served (they hold `this`).
        while (m_serving > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void serve(int c)
    {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        const std::string path = (sp1 != std::string::npos && sp2 != std::string::npos)
                                     ? req.substr(sp1 + 1, sp2 - sp1 - 1)
                                     : "";
        Answer a{404, "not found", 0};
        Handler handler;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            ++m_count[path];
            if (auto it = m_answers.find(path); it != m_answers.end())
                a = it->second;
            else
                handler = m_handler;
        }
        if (handler)
            if (std::optional<Answer> made = handler(path))
                a = std::move(*made);
        if (a.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        const std::string length =
            a.endless ? std::string() : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + length +
                                "Content-Type: " + a.contentType + "\r\n" + a.headers +
                                "Connection: close\r\n\r\n" + (a.endless ? "" : a.body);
        if (a.trickleMs > 0 && !a.endless) {
            send(c, out.data(), out.size() - a.body.size(), MSG_NOSIGNAL);
            trickle(c, a.body, a.trickleMs);
        } else {
            send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        if (a.endless)
            stream(c, a.body.empty() ? std::string(4096, 'x') : a.body);
        shutdown(c, SHUT_WR);
        close(c);
        --m_serving;
    }

    // Sends the body a byte at a time until it ends, the client closes or the server stops.
    void trickle(int c, const std::string &body, int pauseMs)
    {
        for (const char byte : body) {
            // The pause, in short slices: the client's close is seen within one.
            for (int waited = 0; waited < pauseMs && !m_stop; waited += 20) {
                pollfd p{c, POLLIN, 0};
                char b;
                if (poll(&p, 1, std::min(20, pauseMs - waited)) > 0 &&
                    recv(c, &b, 1, MSG_DONTWAIT) <= 0) {
                    ++m_client_closed;
                    return;
                }
            }
            if (m_stop || send(c, &byte, 1, MSG_NOSIGNAL) != 1) {
                ++m_client_closed;
                return;
            }
        }
    }

    // Sends the body over and over until the client closes (or the server stops).
    void stream(int c, const std::string &body)
    {
        while (!m_stop) {
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) {
                ++m_client_closed;
                return;
            }
            const ssize_t n = send(c, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ++m_client_closed;
                return;
            }
            if (n > 0)
                m_endless_bytes += n;
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_serving{0};
    std::atomic<int> m_client_closed{0};
    std::atomic<long long> m_endless_bytes{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::map<std::string, int> m_count;
    Handler m_handler;
};
