/*
 * fc-umockdev-brother: runs a program inside a umockdev testbed holding one emulated Brother
 * QL printer on USB, answered by an ioctl handler of its own instead of a fixed replay.
 *
 *   fc-umockdev-brother DEVICE.umockdev ROLL_FILE WRITES_DIR -- PROGRAM [ARGS...]
 *
 * DEVICE.umockdev describes the printer (its "N:" line names the usbfs node). The handler
 * speaks enough usbfs for libusb: capabilities, claim and release (a second opener gets EBUSY
 * while one holds the interface, as the kernel does), and bulk URBs. Every bulk OUT transfer is
 * accepted whole; a status request (ESC i S) makes the next bulk IN read answer the 32-byte
 * status of the roll named in ROLL_FILE, read afresh each time: "<width mm> <length mm>"
 * (length 0 for continuous tape), or "none". The bytes written between a claim and its release
 * are one write and go to WRITES_DIR/NNNN.bin (numbered from 0001, each file complete once it
 * has its name). The program runs with libumockdev-preload; this process ends with its exit
 * code, and passes SIGTERM and SIGINT on to it. With FC_UMOCKDEV_TRACE set, every ioctl is
 * logged to stderr.
 */
#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <umockdev.h>

static const char *roll_file;
static const char *writes_dir;
static unsigned write_count;
static gboolean trace;

static GMutex lock;
static GQueue done_urbs = G_QUEUE_INIT;   /* reapable, in completion order */
static GQueue in_urbs = G_QUEUE_INIT;     /* bulk IN waiting for an answer */
static gboolean status_pending;
static UMockdevIoctlClient *holder;       /* the client that claimed the interface */
static GByteArray *session;               /* the holder's bytes since its claim */

typedef struct {
  UMockdevIoctlData *urb;                  /* the client's struct usbdevfs_urb */
  UMockdevIoctlData *buf;                  /* its buffer */
  UMockdevIoctlClient *client;
} Urb;

static void urb_free(Urb *u) {
  g_object_unref(u->urb);
  g_object_unref(u->buf);
  g_object_unref(u->client);
  g_free(u);
}

static struct usbdevfs_urb *urb_of(Urb *u) { return (struct usbdevfs_urb *)u->urb->data; }

static void status_reply(guint8 out[32]) {
  memset(out, 0, 32);
  out[0] = 0x80;
  out[1] = 0x20;
  out[2] = 0x42; /* 'B' */
  out[3] = 0x30; /* series */
  out[4] = 0x4F; /* model code of the QL-700 */
  out[5] = 0x30;
  gchar *text = NULL;
  unsigned w = 0, l = 0;
  if (g_file_get_contents(roll_file, &text, NULL, NULL) && sscanf(text, "%u %u", &w, &l) == 2 && w > 0 && w < 256 &&
      l < 256) {
    out[10] = (guint8)w;
    out[11] = l > 0 ? 0x0B : 0x0A; /* die-cut or continuous */
    out[17] = (guint8)l;
  } else {
    out[8] = 0x01; /* no media */
  }
  g_free(text);
}

/* Answers waiting IN transfers while a status request is outstanding. */
static void answer_reads(void) {
  while (status_pending && !g_queue_is_empty(&in_urbs)) {
    Urb *u = g_queue_pop_head(&in_urbs);
    struct usbdevfs_urb *s = urb_of(u);
    guint8 reply[32];
    status_reply(reply);
    int n = s->buffer_length < 32 ? s->buffer_length : 32;
    memcpy(u->buf->data, reply, (size_t)n);
    s->actual_length = n;
    s->status = 0;
    status_pending = FALSE;
    g_queue_push_tail(&done_urbs, u);
  }
}

static void end_session(void) {
  if (session && session->len > 0) {
    ++write_count;
    gchar *name = g_strdup_printf("%s/%04u.bin", writes_dir, write_count);
    gchar *tmp = g_strdup_printf("%s/.%04u.tmp", writes_dir, write_count);
    GError *err = NULL;
    if (!g_file_set_contents(tmp, (const gchar *)session->data, session->len, &err) || g_rename(tmp, name) != 0)
      g_printerr("fc-umockdev-brother: could not record %s: %s\n", name, err ? err->message : g_strerror(errno));
    g_clear_error(&err);
    g_free(name);
    g_free(tmp);
  }
  if (session) g_byte_array_unref(session);
  session = NULL;
  g_clear_object(&holder);
}

/* The block of `len` bytes an ioctl's argument points to, read from the client; null when unreadable. */
static UMockdevIoctlData *pointee(UMockdevIoctlData *arg, gsize len) {
  GError *e = NULL;
  UMockdevIoctlData *d = arg ? umockdev_ioctl_data_resolve(arg, 0, len, &e) : NULL;
  if (!d) g_printerr("fc-umockdev-brother: ioctl argument: %s\n", e ? e->message : "none");
  g_clear_error(&e);
  return d;
}

static gboolean on_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer user) {
  (void)base;
  (void)user;
  const gulong req = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  long res = 0;
  int err = 0;
  g_mutex_lock(&lock);
  if (trace) g_printerr("fc-umockdev-brother: ioctl 0x%lx\n", req);
  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      const guint32 caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      UMockdevIoctlData *out = pointee(arg, sizeof caps);
      if (out) memcpy(out->data, &caps, sizeof caps);
      else res = -1, err = EFAULT;
      break;
    }
    case USBDEVFS_CONNECTINFO: {
      struct usbdevfs_connectinfo ci = {.devnum = 5, .slow = 0};
      UMockdevIoctlData *out = pointee(arg, sizeof ci);
      if (out) memcpy(out->data, &ci, sizeof ci);
      else res = -1, err = EFAULT;
      break;
    }
    case USBDEVFS_GET_SPEED:
      res = 3; /* high speed */
      break;
    case USBDEVFS_GETDRIVER:
      res = -1;
      err = ENODATA; /* no kernel driver bound */
      break;
    case USBDEVFS_CLAIMINTERFACE:
      if (holder && holder != client) {
        res = -1;
        err = EBUSY;
      } else if (!holder) {
        holder = g_object_ref(client);
        session = g_byte_array_new();
      }
      break;
    case USBDEVFS_RELEASEINTERFACE:
      if (holder == client) end_session();
      break;
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData *urb = pointee(arg, sizeof(struct usbdevfs_urb));
      struct usbdevfs_urb *s = urb ? (struct usbdevfs_urb *)urb->data : NULL;
      if (!s || s->type != USBDEVFS_URB_TYPE_BULK || holder != client || s->buffer_length < 0) {
        res = -1;
        err = EINVAL;
        break;
      }
      GError *e = NULL;
      UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(urb, offsetof(struct usbdevfs_urb, buffer),
                                                           (gsize)s->buffer_length, &e);
      if (!buf) {
        g_printerr("fc-umockdev-brother: URB buffer: %s\n", e ? e->message : "?");
        g_clear_error(&e);
        res = -1;
        err = EFAULT;
        break;
      }
      Urb *u = g_new0(Urb, 1);
      u->urb = g_object_ref(urb);
      u->buf = g_object_ref(buf);
      u->client = g_object_ref(client);
      if (s->endpoint & 0x80) {
        g_queue_push_tail(&in_urbs, u);
      } else {
        g_byte_array_append(session, buf->data, (guint)s->buffer_length);
        const guint8 *b = buf->data;
        const int n = s->buffer_length;
        if (n >= 3 && b[n - 3] == 0x1B && b[n - 2] == 0x69 && b[n - 1] == 0x53) status_pending = TRUE;
        s->actual_length = s->buffer_length;
        s->status = 0;
        g_queue_push_tail(&done_urbs, u);
      }
      answer_reads();
      break;
    }
    case USBDEVFS_DISCARDURB: {
      res = -1;
      err = EINVAL;
      for (GList *l = in_urbs.head; l; l = l->next) {
        Urb *u = l->data;
        if (u->client == client && arg->data_len >= (gint)sizeof(gulong) && u->urb->client_addr == *(gulong *)arg->data) {
          g_queue_delete_link(&in_urbs, l);
          urb_of(u)->status = -ENOENT;
          urb_of(u)->actual_length = 0;
          g_queue_push_tail(&done_urbs, u);
          res = 0;
          err = 0;
          break;
        }
      }
      break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      Urb *found = NULL;
      for (GList *l = done_urbs.head; l; l = l->next) {
        Urb *u = l->data;
        if (u->client == client) {
          found = u;
          g_queue_delete_link(&done_urbs, l);
          break;
        }
      }
      if (!found) {
        /* libusb reaps without waiting; a blocking reap is answered the same way. */
        res = -1;
        err = EAGAIN;
        break;
      }
      UMockdevIoctlData *slot = pointee(arg, sizeof(void *));
      if (slot) umockdev_ioctl_data_set_ptr(slot, 0, found->urb);
      else res = -1, err = EFAULT;
      urb_free(found);
      break;
    }
    default:
      g_printerr("fc-umockdev-brother: unhandled ioctl 0x%lx\n", req);
      res = -1;
      err = ENOTTY;
      break;
  }
  g_mutex_unlock(&lock);
  umockdev_ioctl_client_complete(client, res, err);
  return TRUE;
}

static void on_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer user) {
  (void)base;
  (void)user;
  g_mutex_lock(&lock);
  if (holder == client) end_session();
  for (GQueue *q = &in_urbs;; q = &done_urbs) {
    for (GList *l = q->head; l;) {
      GList *next = l->next;
      Urb *u = l->data;
      if (u->client == client) {
        g_queue_delete_link(q, l);
        urb_free(u);
      }
      l = next;
    }
    if (q == &done_urbs) break;
  }
  g_mutex_unlock(&lock);
}

static GPid child;
static int child_status = 1;
static GMainLoop *loop;

static void on_child(GPid pid, gint status, gpointer user) {
  (void)user;
  child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  g_spawn_close_pid(pid);
  child = 0;
  g_main_loop_quit(loop);
}

static gboolean on_signal(gpointer sig) {
  if (child) kill(child, GPOINTER_TO_INT(sig));
  return G_SOURCE_CONTINUE;
}

/* The usbfs node of the description: its "N: bus/usb/BBB/DDD" line under /dev. */
static gchar *device_node(const gchar *text) {
  for (const gchar *p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : NULL) {
    if (g_str_has_prefix(p, "N: ")) {
      const gchar *end = strchr(p, '\n');
      gchar *name = end ? g_strndup(p + 3, (gsize)(end - p - 3)) : g_strdup(p + 3);
      gchar *node = g_strconcat("/dev/", g_strstrip(name), NULL);
      g_free(name);
      return node;
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 6 || strcmp(argv[4], "--") != 0) {
    g_printerr("usage: %s DEVICE.umockdev ROLL_FILE WRITES_DIR -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  roll_file = argv[2];
  trace = g_getenv("FC_UMOCKDEV_TRACE") != NULL;
  writes_dir = argv[3];

  gchar *description = NULL;
  GError *err = NULL;
  if (!g_file_get_contents(argv[1], &description, NULL, &err)) {
    g_printerr("fc-umockdev-brother: %s\n", err->message);
    return 2;
  }
  gchar *node = device_node(description);
  if (!node) {
    g_printerr("fc-umockdev-brother: %s names no device node (N: line)\n", argv[1]);
    return 2;
  }

  UMockdevTestbed *bed = umockdev_testbed_new();
  UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), NULL);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(on_vanished), NULL);
  if (!umockdev_testbed_add_from_string(bed, description, &err) ||
      !umockdev_testbed_attach_ioctl(bed, node, handler, &err)) {
    g_printerr("fc-umockdev-brother: %s\n", err->message);
    return 2;
  }

  gchar **env = g_get_environ();
  const gchar *preload = g_environ_getenv(env, "LD_PRELOAD");
  gchar *with = preload && *preload ? g_strconcat("libumockdev-preload.so.0:", preload, NULL)
                                    : g_strdup("libumockdev-preload.so.0");
  env = g_environ_setenv(env, "LD_PRELOAD", with, TRUE);
  gchar *root = umockdev_testbed_get_root_dir(bed);
  env = g_environ_setenv(env, "UMOCKDEV_DIR", root, TRUE);

  loop = g_main_loop_new(NULL, FALSE);
  if (!g_spawn_async(NULL, argv + 5, env, G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                             G_SPAWN_CHILD_INHERITS_STDIN, NULL, NULL, &child, &err)) {
    g_printerr("fc-umockdev-brother: %s: %s\n", argv[5], err->message);
    return 127;
  }
  g_child_watch_add(child, on_child, NULL);
  g_unix_signal_add(SIGTERM, on_signal, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, on_signal, GINT_TO_POINTER(SIGINT));
  g_main_loop_run(loop);

  g_object_unref(handler);
  g_object_unref(bed);
  g_free(root);
  g_free(with);
  g_strfreev(env);
  g_free(node);
  g_free(description);
  return child_status;
}
