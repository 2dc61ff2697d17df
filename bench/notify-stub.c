/* notify-stub: the stand-in notification service of the bench, on the bus of
 * DBUS_SESSION_BUS_ADDRESS.
 *
 * It owns org.freedesktop.Notifications and answers GetCapabilities,
 * GetServerInformation, Notify (ids counting up from 1, or replaces_id when
 * that is not 0, as real services do) and CloseNotification (then emits
 * NotificationClosed with reason 3). It notes when each Notify came, by the
 * number after the last '#' of its summary: the frame's number, which the
 * event server puts there.
 *
 * It prints "ready" once it owns the name, then answers the driver's
 * commands, one a line on standard input, each with one line:
 *   count        notify=N, the Notify calls so far
 *   forget       ok=1; the times noted so far are forgotten
 *   dump FILE    ok=1; "seq ns" for each frame number noted since the last
 *                forget, then they are forgotten
 * Standard input at its end ends the service. */
#include "frames.h"

#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

enum { MAX_FRAMES = 1 << 20 };

static uint64_t notify_calls;
static uint32_t last_id;
static uint64_t notified_ns[MAX_FRAMES]; /* by frame number; 0 when not noted */
static unsigned long highest_noted;

static int get_capabilities(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
	(void)userdata;
	(void)error;
	sd_bus_message *reply = NULL;
	static const char *const capabilities[] = { "actions", "body", "body-markup", "persistence", NULL };
	int r = sd_bus_message_new_method_return(m, &reply);
	if (r >= 0)
		r = sd_bus_message_append_strv(reply, (char **)capabilities);
	if (r >= 0)
		r = sd_bus_send(NULL, reply, NULL);
	sd_bus_message_unref(reply);
	return r;
}

static int get_server_information(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
	(void)userdata;
	(void)error;
	return sd_bus_reply_method_return(m, "ssss", "notify-stub", "vardel-agent bench", "1.0", "1.2");
}

static int notify(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
	(void)userdata;
	(void)error;
	uint64_t t = now_ns();
	const char *app_name, *icon, *summary, *body;
	uint32_t replaces_id;
	int r = sd_bus_message_read(m, "susss", &app_name, &replaces_id, &icon, &summary, &body);
	if (r < 0)
		return r;
	notify_calls++;
	const char *hash = strrchr(summary, '#');
	if (hash && hash[1] >= '0' && hash[1] <= '9') {
		unsigned long seq = strtoul(hash + 1, NULL, 10);
		if (seq < MAX_FRAMES) {
			notified_ns[seq] = t;
			if (seq > highest_noted)
				highest_noted = seq;
		}
	}
	return sd_bus_reply_method_return(m, "u", replaces_id ? replaces_id : ++last_id);
}

static int close_notification(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
	(void)userdata;
	(void)error;
	uint32_t id;
	int r = sd_bus_message_read(m, "u", &id);
	if (r >= 0)
		r = sd_bus_reply_method_return(m, "");
	if (r >= 0)
		r = sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/Notifications",
				       "org.freedesktop.Notifications", "NotificationClosed", "uu", id, 3u);
	return r;
}

static const sd_bus_vtable notifications[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("GetCapabilities", "", "as", get_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("GetServerInformation", "", "ssss", get_server_information, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("CloseNotification", "u", "", close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
	SD_BUS_SIGNAL("ActionInvoked", "us", 0),
	SD_BUS_VTABLE_END,
};

static void forget(void)
{
	memset(notified_ns, 0, (highest_noted + 1) * sizeof notified_ns[0]);
	highest_noted = 0;
}

static void run_command(const char *line)
{
	char path[1024];
	if (!strcmp(line, "count"))
		printf("notify=%llu\n", (unsigned long long)notify_calls);
	else if (!strcmp(line, "forget")) {
		forget();
		printf("ok=1\n");
	} else if (sscanf(line, "dump %1023s", path) == 1) {
		FILE *f = fopen(path, "w");
		for (unsigned long i = 0; f && i <= highest_noted; i++)
			if (notified_ns[i])
				fprintf(f, "%lu %llu\n", i, (unsigned long long)notified_ns[i]);
		printf("ok=%d\n", f && fclose(f) == 0);
		forget();
	} else
		printf("ok=0 error=unknown-command\n");
	fflush(stdout);
}

static int on_stdin(sd_event_source *source, int fd, uint32_t revents, void *userdata)
{
	(void)revents;
	(void)userdata;
	static char line[1100];
	static size_t len;
	ssize_t n = read(fd, line + len, sizeof line - 1 - len);
	if (n <= 0)
		return sd_event_exit(sd_event_source_get_event(source), 0);
	len += (size_t)n;
	char *nl;
	while ((nl = memchr(line, '\n', len))) {
		*nl = '\0';
		run_command(line);
		len -= (size_t)(nl + 1 - line);
		memmove(line, nl + 1, len);
	}
	if (len == sizeof line - 1)
		len = 0; /* a line too long for any command */
	return 0;
}

int main(void)
{
	sd_bus *bus = NULL;
	sd_event *event = NULL;
	int r = sd_bus_open_user(&bus);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/Notifications",
					     "org.freedesktop.Notifications", notifications, NULL);
	if (r >= 0)
		r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
	if (r >= 0)
		r = sd_event_default(&event);
	if (r >= 0)
		r = sd_bus_attach_event(bus, event, 0);
	if (r >= 0)
		r = sd_event_add_io(event, NULL, 0, EPOLLIN, on_stdin, NULL);
	if (r < 0) {
		fprintf(stderr, "notify-stub: %s\n", strerror(-r));
		return 1;
	}
	printf("ready\n");
	fflush(stdout);
	r = sd_event_loop(event);
	sd_bus_flush_close_unref(bus);
	sd_event_unref(event);
	return r < 0 ? 1 : 0;
}
