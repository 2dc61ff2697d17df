/* event-server: the event server of the bench, on 127.0.0.1; one thread, one
 * epoll loop.
 *
 *   event-server TOKEN
 *
 * Clients see two endpoints, both behind "Authorization: Bearer TOKEN":
 *   GET  /api/v1/agent/stream   text/event-stream, one "data: {json}\n\n" frame
 *                               per HTTP chunk, silent between jobs
 *   POST /api/v1/agent/ack      {"delivery_id":"..."}; keep-alive
 * Stream requests are numbered 1, 2, ... in the order they come.
 *
 * It prints "port=P" and then answers the driver's commands, one a line on
 * standard input, each with one line of key=value pairs:
 *   wait-stream K MS       until K stream requests have come, at most MS ms:
 *                          ok=1 at=NS (when the K-th came), or ok=0
 *   send S N RATE RUN MS   a job: N frames of run RUN on stream S, all at once
 *                          (RATE 0) or RATE a second, then wait until all are
 *                          acknowledged, at most MS ms: ok=1|0 acks= in_order=
 *                          first=NS (first frame written) last=NS (last ack),
 *                          and closed=1 when stream S is not or no longer open
 *   dump FILE              "seq written_ns acked_ns" for each frame of the
 *                          last paced job: ok=1
 * Times are CLOCK_REALTIME nanoseconds (frames.h). Standard input at its end
 * ends the server. */
#include "frames.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

enum { MAX_FDS = 4096, MAX_STREAMS = 4096, MAX_FRAMES = 1 << 20 };

struct buf {
	char *p;
	size_t len, cap;
};

static void buf_add(struct buf *b, const void *data, size_t n)
{
	if (b->len + n > b->cap) {
		while (b->len + n > b->cap)
			b->cap = b->cap ? b->cap * 2 : 4096;
		b->p = realloc(b->p, b->cap);
		if (!b->p) {
			perror("event-server: realloc");
			exit(1);
		}
	}
	memcpy(b->p + b->len, data, n);
	b->len += n;
}

static void buf_drop(struct buf *b, size_t n)
{
	if (n == 0)
		return;
	memmove(b->p, b->p + n, b->len - n);
	b->len -= n;
}

struct conn {
	int fd;
	unsigned stream; /* its number, or 0 when it is not a stream */
	struct buf in, out;
};

static const char *token;
static char server_url[64];
static int ep, listen_fd, timer_fd;
static struct conn *conns[MAX_FDS]; /* by descriptor */
static unsigned streams_opened;
static uint64_t stream_at[MAX_STREAMS + 1];

/* The job under way, or the last one. write_ns is stamped for every frame of
 * a paced job; a burst is written as one block, and only its first write is
 * stamped. */
static struct {
	int active;
	unsigned stream;
	char run[32];
	unsigned long n, written, acks, in_order, next_seq;
	double rate;
	uint64_t start, first_write, last_ack;
	uint64_t write_ns[MAX_FRAMES], ack_ns[MAX_FRAMES];
} job;

/* The driver's command waiting for its answer: none, a wait-stream or a send. */
static struct {
	char what;
	unsigned long target;
	uint64_t deadline;
} pending;

static struct buf commands;

static struct conn *find_stream(unsigned number)
{
	for (int fd = 0; fd < MAX_FDS; fd++)
		if (conns[fd] && conns[fd]->stream == number)
			return conns[fd];
	return NULL;
}

static void conn_close(struct conn *c)
{
	epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
	close(c->fd);
	conns[c->fd] = NULL;
	free(c->in.p);
	free(c->out.p);
	free(c);
}

/* Writes what is queued; 0, or -1 when the connection is gone (and freed). */
static int conn_flush(struct conn *c)
{
	size_t done = 0;
	while (done < c->out.len) {
		ssize_t w = write(c->fd, c->out.p + done, c->out.len - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0 && errno == EAGAIN)
			break;
		if (w < 0) {
			conn_close(c);
			return -1;
		}
		done += (size_t)w;
	}
	buf_drop(&c->out, done);
	struct epoll_event ev = { .events = EPOLLIN | (c->out.len ? EPOLLOUT : 0), .data.fd = c->fd };
	epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
	return 0;
}

static void respond(struct conn *c, int code, const char *body)
{
	char head[160];
	int n = snprintf(head, sizeof head,
			 "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n", code,
			 code == 200 ? "OK" : code == 401 ? "Unauthorized" : "Not Found", strlen(body));
	buf_add(&c->out, head, (size_t)n);
	buf_add(&c->out, body, strlen(body));
}

/* ---- frames on the wire ---- */

static char *json_string(char *p, const char *s)
{
	*p++ = '"';
	for (; *s; s++) {
		if (*s == '"' || *s == '\\') {
			*p++ = '\\';
			*p++ = *s;
		} else if (*s == '\n') {
			*p++ = '\\';
			*p++ = 'n';
		} else
			*p++ = *s;
	}
	*p++ = '"';
	return p;
}

/* Frame seq of the job as one HTTP chunk; out needs 4 KiB. */
static size_t chunk(char *out, unsigned long seq)
{
	struct frame f;
	char json[3072], *p = json;
	frame_make(&f, job.run, seq, server_url);
	p += sprintf(p, "data: {\"delivery_id\":");
	p = json_string(p, f.delivery_id);
	p += sprintf(p, ",\"title\":");
	p = json_string(p, f.title);
	p += sprintf(p, ",\"body\":");
	p = json_string(p, f.body);
	p += sprintf(p, ",\"severity\":");
	p = json_string(p, f.severity);
	if (f.level[0]) {
		p += sprintf(p, ",\"level\":");
		p = json_string(p, f.level);
	}
	p += sprintf(p, ",\"event_id\":");
	p = json_string(p, f.event_id);
	if (f.ack_url[0]) {
		p += sprintf(p, ",\"ack_url\":");
		p = json_string(p, f.ack_url);
	}
	if (f.snooze_url[0]) {
		p += sprintf(p, ",\"snooze_url\":");
		p = json_string(p, f.snooze_url);
		p += sprintf(p, ",\"snooze_seconds\":%ld", f.snooze_seconds);
	}
	if (f.url[0]) {
		p += sprintf(p, ",\"url\":");
		p = json_string(p, f.url);
	}
	p += sprintf(p, "}\n\n");
	size_t n = (size_t)(p - json);
	int head = sprintf(out, "%zx\r\n", n);
	memcpy(out + head, json, n);
	memcpy(out + head + n, "\r\n", 2);
	return (size_t)head + n + 2;
}

static void start_job(unsigned stream, unsigned long n, double rate, const char *run)
{
	struct conn *c = find_stream(stream);
	job.n = n < MAX_FRAMES ? n : MAX_FRAMES;
	memset(job.write_ns, 0, job.n * sizeof job.write_ns[0]);
	memset(job.ack_ns, 0, job.n * sizeof job.ack_ns[0]);
	job.active = c != NULL;
	job.stream = stream;
	job.rate = rate;
	job.written = job.acks = job.in_order = job.next_seq = 0;
	job.first_write = job.last_ack = 0;
	snprintf(job.run, sizeof job.run, "%s", run);
	if (!c)
		return;
	job.start = now_ns();
	if (rate > 0) {
		long interval = (long)(1e9 / rate);
		struct itimerspec its = { .it_value = { 0, 1 }, .it_interval = { interval / 1000000000, interval % 1000000000 } };
		timerfd_settime(timer_fd, 0, &its, NULL);
		return;
	}
	/* A burst is built whole before its first byte goes out, so that making
	 * frames does not slow the writing down. */
	char out[4096];
	for (; job.written < job.n; job.written++)
		buf_add(&c->out, out, chunk(out, job.written));
	job.first_write = now_ns();
	conn_flush(c);
}

/* Paced job: writes every frame that is due by now. */
static void paced_tick(void)
{
	uint64_t expirations;
	if (read(timer_fd, &expirations, sizeof expirations) < 0 || !job.active || job.rate <= 0)
		return;
	struct conn *c = find_stream(job.stream);
	unsigned long due = (unsigned long)((double)(now_ns() - job.start) * job.rate / 1e9) + 1;
	if (due > job.n)
		due = job.n;
	while (c && job.written < due) {
		char out[4096];
		size_t len = chunk(out, job.written);
		job.write_ns[job.written] = now_ns();
		if (!job.first_write)
			job.first_write = job.write_ns[job.written];
		job.written++;
		buf_add(&c->out, out, len);
		if (conn_flush(c) < 0)
			c = NULL;
	}
	if (!c || job.written == job.n) {
		struct itimerspec off = { 0 };
		timerfd_settime(timer_fd, 0, &off, NULL);
	}
}

/* {"delivery_id":"dlv-RUN-SEQ"}: counts the ack for the job, in order or not. */
static void record_ack(const char *body, size_t len)
{
	uint64_t t = now_ns();
	const char *key = memmem(body, len, "\"delivery_id\"", 13);
	const char *open = key ? memchr(key + 13, '"', len - (size_t)(key + 13 - body)) : NULL;
	char prefix[48];
	int plen = snprintf(prefix, sizeof prefix, "\"dlv-%s-", job.run);
	if (!open || len - (size_t)(open - body) <= (size_t)plen || memcmp(open, prefix, (size_t)plen))
		return;
	unsigned long seq = strtoul(open + plen, NULL, 10);
	if (seq >= job.n || job.ack_ns[seq])
		return;
	job.ack_ns[seq] = t;
	job.acks++;
	job.last_ack = t;
	if (seq == job.next_seq)
		job.in_order++;
	job.next_seq = seq + 1;
}

/* Handles each complete request in c->in. */
static void handle_requests(struct conn *c)
{
	while (!c->stream) {
		char *end = memmem(c->in.p, c->in.len, "\r\n\r\n", 4);
		if (!end)
			return;
		*end = '\0';
		size_t head_len = (size_t)(end - c->in.p) + 4, body_len = 0;
		int authorized = 0;
		for (char *line = strstr(c->in.p, "\r\n"); line; line = strstr(line + 2, "\r\n")) {
			if (!strncasecmp(line + 2, "content-length:", 15))
				body_len = strtoul(line + 17, NULL, 10);
			else if (!strncasecmp(line + 2, "authorization:", 14)) {
				const char *v = line + 16;
				while (*v == ' ')
					v++;
				size_t tl = strlen(token);
				authorized = !strncmp(v, "Bearer ", 7) && !strncmp(v + 7, token, tl) &&
					     (v[7 + tl] == '\r' || v[7 + tl] == '\0');
			}
		}
		if (c->in.len < head_len + body_len) {
			*end = '\r';
			return;
		}
		if (!authorized)
			respond(c, 401, "{\"error\":\"unknown agent\"}");
		else if (!strncmp(c->in.p, "GET /api/v1/agent/stream", 24)) {
			c->stream = ++streams_opened;
			if (c->stream <= MAX_STREAMS)
				stream_at[c->stream] = now_ns();
			const char *h = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
					"Transfer-Encoding: chunked\r\n\r\n";
			buf_add(&c->out, h, strlen(h));
		} else if (!strncmp(c->in.p, "POST /api/v1/agent/ack ", 23)) {
			record_ack(c->in.p + head_len, body_len);
			respond(c, 200, "{\"ok\":true}");
		} else
			respond(c, 404, "{\"error\":\"not found\"}");
		buf_drop(&c->in, head_len + body_len);
	}
	c->in.len = 0; /* nothing more is read from a stream */
}

/* ---- the driver's commands ---- */

static void answer_pending(void)
{
	uint64_t t = now_ns();
	if (pending.what == 'w') {
		int ok = streams_opened >= pending.target;
		if (!ok && t < pending.deadline)
			return;
		printf("ok=%d at=%llu\n", ok,
		       ok && pending.target <= MAX_STREAMS ? (unsigned long long)stream_at[pending.target] : 0ull);
	} else if (pending.what == 's') {
		int closed = !find_stream(job.stream), ok = job.acks == job.n;
		if (!ok && !closed && t < pending.deadline)
			return;
		job.active = 0;
		printf("ok=%d acks=%lu in_order=%lu first=%llu last=%llu%s\n", ok, job.acks, job.in_order,
		       (unsigned long long)job.first_write, (unsigned long long)job.last_ack, closed ? " closed=1" : "");
	} else
		return;
	fflush(stdout);
	pending.what = 0;
}

static void run_command(char *line)
{
	char what[16] = "", arg[1024] = "";
	unsigned long a = 0, b = 0, ms = 0;
	double rate = 0;
	if (sscanf(line, "wait-stream %lu %lu", &a, &ms) == 2) {
		pending.what = 'w';
		pending.target = a;
	} else if (sscanf(line, "send %lu %lu %lf %31s %lu", &a, &b, &rate, arg, &ms) == 5) {
		start_job((unsigned)a, b, rate, arg);
		pending.what = 's';
	} else if (sscanf(line, "dump %1023s", arg) == 1) {
		FILE *f = fopen(arg, "w");
		for (unsigned long i = 0; f && i < job.n; i++)
			fprintf(f, "%lu %llu %llu\n", i, (unsigned long long)job.write_ns[i],
				(unsigned long long)job.ack_ns[i]);
		printf("ok=%d\n", f && fclose(f) == 0);
		fflush(stdout);
		return;
	} else {
		sscanf(line, "%15s", what);
		printf("ok=0 error=unknown-command-%s\n", what);
		fflush(stdout);
		return;
	}
	pending.deadline = now_ns() + ms * 1000000u;
	answer_pending();
}

/* Reads standard input; 0 at its end. */
static int read_commands(void)
{
	char data[4096];
	ssize_t n = read(0, data, sizeof data);
	if (n <= 0)
		return 0;
	buf_add(&commands, data, (size_t)n);
	char *nl;
	while ((nl = memchr(commands.p, '\n', commands.len))) {
		*nl = '\0';
		run_command(commands.p);
		buf_drop(&commands, (size_t)(nl - commands.p) + 1);
	}
	return 1;
}

static void on_connection(int fd, uint32_t events)
{
	struct conn *c = conns[fd];
	if ((events & EPOLLOUT) && conn_flush(c) < 0)
		return;
	if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
		return;
	char data[65536];
	ssize_t n;
	while ((n = read(fd, data, sizeof data)) > 0)
		if (!c->stream)
			buf_add(&c->in, data, (size_t)n);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		conn_close(c);
		return;
	}
	handle_requests(c);
	conn_flush(c);
}

static void watch(int fd, uint32_t events)
{
	struct epoll_event ev = { .events = events, .data.fd = fd };
	epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: event-server TOKEN\n");
		return 2;
	}
	token = argv[1];
	signal(SIGPIPE, SIG_IGN);

	struct sockaddr_in addr = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t addr_len = sizeof addr;
	listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (listen_fd < 0 || bind(listen_fd, (struct sockaddr *)&addr, sizeof addr) < 0 ||
	    listen(listen_fd, 128) < 0 || getsockname(listen_fd, (struct sockaddr *)&addr, &addr_len) < 0) {
		perror("event-server: listen");
		return 1;
	}
	snprintf(server_url, sizeof server_url, "http://127.0.0.1:%d", ntohs(addr.sin_port));
	timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	ep = epoll_create1(EPOLL_CLOEXEC);
	watch(0, EPOLLIN);
	watch(listen_fd, EPOLLIN);
	watch(timer_fd, EPOLLIN);
	printf("port=%d\n", ntohs(addr.sin_port));
	fflush(stdout);

	for (;;) {
		int timeout = -1;
		if (pending.what) {
			uint64_t t = now_ns();
			timeout = pending.deadline > t ? (int)((pending.deadline - t) / 1000000 + 1) : 0;
		}
		struct epoll_event events[64];
		int n = epoll_wait(ep, events, 64, timeout);
		if (n < 0 && errno != EINTR) {
			perror("event-server: epoll_wait");
			return 1;
		}
		for (int i = 0; i < n; i++) {
			int fd = events[i].data.fd;
			if (fd == 0) {
				if (!read_commands())
					return 0;
			} else if (fd == timer_fd)
				paced_tick();
			else if (fd == listen_fd) {
				int c;
				while ((c = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
					if (c >= MAX_FDS) {
						close(c);
						continue;
					}
					int one = 1;
					setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
					conns[c] = calloc(1, sizeof *conns[c]);
					conns[c]->fd = c;
					watch(c, EPOLLIN);
				}
			} else if (conns[fd])
				on_connection(fd, events[i].events);
		}
		answer_pending();
	}
}
