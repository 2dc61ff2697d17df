/* limit-client: the least a client can do per alert; the bench measures the
 * agent against it.
 *
 *   limit-client --server URL --token TOKEN
 *
 * It starts as the agent does, minus the agent's own checks and
 * subscriptions: it connects to the session bus, asks GetCapabilities, sets
 * up libcurl and sends the stream request, on a plain socket. Then, for each
 * frame and strictly in order, it makes the two round trips that no client
 * can avoid: one Notify call with the agent's eight arguments, waiting for
 * the reply, then one ack POST on a kept-alive libcurl connection, waiting
 * for the answer. It parses no JSON: it rebuilds the frame from its delivery
 * id with the event server's generator (frames.h). It runs until SIGTERM.
 *
 * Given to bench/run as the agent (VARDEL_AGENT_BIN=.../limit-client), it is
 * measured against itself: the ratios should come out near 1. */
#include "frames.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

static const char *server, *token;
static sd_bus *bus;
static uint32_t notification_of[BENCH_EVENTS]; /* by event: its notification's id, 0 for none */

static void fail(const char *what, const char *why)
{
	fprintf(stderr, "limit-client: %s: %s\n", what, why);
	exit(1);
}

/* The snooze button's wording, as the agent words it. */
static void snooze_label(long seconds, char *out, size_t size)
{
	long minutes = seconds / 60, hours = minutes / 60;
	if (seconds <= 0)
		snprintf(out, size, "等会儿");
	else if (hours == 0)
		snprintf(out, size, "等 %ld 分钟", minutes);
	else if (seconds % 3600 == 0)
		snprintf(out, size, "等 %ld 小时", hours);
	else
		snprintf(out, size, "等 %ld 小时 %ld 分钟", hours, minutes % 60);
}

static uint8_t urgency(const char *level, const char *severity)
{
	if (!strcmp(level, "L0"))
		return 2;
	if (!strcmp(level, "L1"))
		return 1;
	if (!strcmp(level, "L2") || !strcmp(level, "L3"))
		return 0;
	if (!strcmp(severity, "critical") || !strcmp(severity, "error"))
		return 2;
	if (!strcmp(severity, "info") || !strcmp(severity, "debug"))
		return 0;
	return 1;
}

/* One Notify round trip for the frame. */
static void show(const struct frame *f)
{
	sd_bus_message *m = NULL, *reply = NULL;
	sd_bus_error error = SD_BUS_ERROR_NULL;
	char label[64];
	uint32_t id = 0;
	int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications",
					       "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
					       "Notify");
	if (r >= 0)
		r = sd_bus_message_append(m, "susss",
					  "Vardel",                       /* app_name */
					  notification_of[f->event],      /* replaces_id */
					  "",                             /* app_icon */
					  f->title,                       /* summary */
					  f->body);                       /* body */
	if (r >= 0)
		r = sd_bus_message_open_container(m, 'a', "s"); /* actions: keys and labels */
	if (r >= 0 && f->ack_url[0])
		r = sd_bus_message_append(m, "ss", "vardel-ack", "已处理");
	if (r >= 0 && f->ack_url[0] && f->snooze_url[0]) {
		snooze_label(f->snooze_seconds, label, sizeof label);
		r = sd_bus_message_append(m, "ss", "vardel-snooze", label);
	}
	if (r >= 0 && f->url[0])
		r = sd_bus_message_append(m, "ss", "default", "打开");
	if (r >= 0)
		r = sd_bus_message_close_container(m);
	if (r >= 0) /* hints */
		r = sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", urgency(f->level, f->severity));
	if (r >= 0) /* expire_timeout */
		r = sd_bus_message_append(m, "i", f->ack_url[0] ? 0 : -1);
	if (r >= 0)
		r = sd_bus_call(bus, m, 0, &error, &reply);
	if (r >= 0)
		r = sd_bus_message_read(reply, "u", &id);
	if (r < 0)
		fail("Notify", error.message ? error.message : strerror(-r));
	notification_of[f->event] = id;
	sd_bus_error_free(&error);
	sd_bus_message_unref(m);
	sd_bus_message_unref(reply);
}

static size_t ignore_body(char *data, size_t size, size_t n, void *userdata)
{
	(void)data;
	(void)userdata;
	return size * n;
}

/* One ack POST on the kept-alive connection of `curl`. */
static void ack(CURL *curl, const char *delivery_id)
{
	char body[128];
	long status = 0;
	snprintf(body, sizeof body, "{\"delivery_id\":\"%s\"}", delivery_id);
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
	CURLcode c = curl_easy_perform(curl);
	curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
	if (c != CURLE_OK || status != 200)
		fail("ack", c != CURLE_OK ? curl_easy_strerror(c) : "not 200");
}

/* Sends the stream request for URL http://127.0.0.1:PORT; returns the socket. */
static int open_stream(void)
{
	const char *colon = strrchr(server, ':');
	struct sockaddr_in addr = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	if (strncmp(server, "http://127.0.0.1:", 17) || !colon)
		fail(server, "the server must be http://127.0.0.1:PORT");
	addr.sin_port = htons((uint16_t)atoi(colon + 1));
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
	if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0)
		fail("stream", strerror(errno));
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	char request[512];
	int n = snprintf(request, sizeof request,
			 "GET /api/v1/agent/stream?ack=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
			 "Accept: text/event-stream\r\nAuthorization: Bearer %s\r\n\r\n",
			 ntohs(addr.sin_port), token);
	if (write(fd, request, (size_t)n) != n)
		fail("stream", "cannot send the request");
	return fd;
}

static void on_sigterm(int signo)
{
	(void)signo;
	_exit(0);
}

int main(int argc, char **argv)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!strcmp(argv[i], "--server"))
			server = argv[i + 1];
		else if (!strcmp(argv[i], "--token"))
			token = argv[i + 1];
	}
	if (!server || !token) {
		fprintf(stderr, "usage: limit-client --server http://127.0.0.1:PORT --token TOKEN\n");
		return 2;
	}
	signal(SIGTERM, on_sigterm);

	sd_bus_message *capabilities = NULL;
	sd_bus_error error = SD_BUS_ERROR_NULL;
	int r = sd_bus_open_user(&bus);
	if (r < 0)
		fail("session bus", strerror(-r));
	r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
			       "org.freedesktop.Notifications", "GetCapabilities", &error, &capabilities, "");
	if (r < 0)
		fail("GetCapabilities", error.message ? error.message : strerror(-r));
	sd_bus_message_unref(capabilities);

	char ack_url[256], authorization[256];
	snprintf(ack_url, sizeof ack_url, "%s/api/v1/agent/ack", server);
	snprintf(authorization, sizeof authorization, "Authorization: Bearer %s", token);
	curl_global_init(CURL_GLOBAL_DEFAULT);
	CURL *curl = curl_easy_init();
	struct curl_slist *headers = curl_slist_append(NULL, "Content-Type: application/json");
	headers = curl_slist_append(headers, authorization);
	curl_easy_setopt(curl, CURLOPT_URL, ack_url);
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_PROXY, "");

	/* The stream is read line by line and the lines that start with
	 * "data: " are the frames. The HTTP chunk framing around them is left
	 * in: its lines are hex sizes and empty lines, and the event server puts
	 * each frame in a chunk of its own. */
	int fd = open_stream();
	static char buffer[1 << 16];
	size_t len = 0;
	for (;;) {
		ssize_t n = read(fd, buffer + len, sizeof buffer - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("stream", n == 0 ? "closed by the server" : strerror(errno));
		len += (size_t)n;
		char *line = buffer, *nl;
		while ((nl = memchr(line, '\n', len - (size_t)(line - buffer)))) {
			*nl = '\0';
			/* data: {"delivery_id":"dlv-RUN-SEQ",... */
			char *id = !strncmp(line, "data: ", 6) ? strstr(line, "\"delivery_id\":\"dlv-") : NULL;
			if (id) {
				id += 15;
				*strchr(id, '"') = '\0';
				char *dash = strrchr(id, '-'), run[32];
				snprintf(run, sizeof run, "%.*s", (int)(dash - id - 4), id + 4);
				struct frame f;
				frame_make(&f, run, strtoul(dash + 1, NULL, 10), server);
				show(&f);
				ack(curl, id);
			}
			line = nl + 1;
		}
		len -= (size_t)(line - buffer);
		memmove(buffer, line, len);
		if (len == sizeof buffer - 1)
			fail("stream", "a line too long");
	}
}
