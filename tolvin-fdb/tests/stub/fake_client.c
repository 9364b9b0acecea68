/* A tiny in-memory test double of the FoundationDB client library, enough to
   drive the backend's calls: one process-wide sorted store, transactions that
   buffer writes until commit (reads see committed data only), and futures that
   are ready at once. It counts live handles so that tests can check that each
   one is destroyed exactly once, and offers a few fake_* hooks for tests.

   Fake-specific behaviour the tests rely on:
   - a range reply without a row limit holds `iteration` rows in iterator mode
     and 2 rows otherwise; `more` tells whether rows remain;
   - split points are the begin key, a key each time the running size of keys
     and values reaches chunk_size, and the end key;
   - only the add mutation is implemented (others fail the commit with 2018);
   - a cluster file path containing "refuse" fails with 2104;
   - futures are ready only while fdb_run_network runs, as with the real
     client (a wait gives up with 1004 after 10 seconds without it);
   - row and key arrays are handed out at an address that is not 4-aligned,
     as the real library's arenas hand them out. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int fdb_error_t;
typedef int fdb_bool_t;

#pragma pack(push, 4)
typedef struct {
  const uint8_t* key;
  int key_length;
  const uint8_t* value;
  int value_length;
} fake_kv;
typedef struct {
  const uint8_t* key;
  int key_length;
} fake_key;
#pragma pack(pop)

typedef struct {
  uint8_t* p;
  int n;
} bytes;

enum { LIVE = 0x11FE, DEAD = 0xDEAD };

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

static void* xmalloc(size_t n) {
  void* p = calloc(1, n ? n : 1);
  if (!p) abort();
  return p;
}

static bytes copy(const uint8_t* p, int n) {
  bytes b;
  b.p = xmalloc((size_t)n);
  if (n > 0) memcpy(b.p, p, (size_t)n);
  b.n = n;
  return b;
}

static int compare(const uint8_t* a, int an, const uint8_t* b, int bn) {
  int m = an < bn ? an : bn;
  int c = m > 0 ? memcmp(a, b, (size_t)m) : 0;
  if (c != 0) return c;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

/* ---- the committed store (guarded by mu) ---- */
static bytes* skeys;
static bytes* svals;
static int scount, scap;

/* First index whose key is >= k (or > k when after). */
static int bound(const uint8_t* k, int n, int after) {
  int lo = 0, hi = scount;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = compare(skeys[mid].p, skeys[mid].n, k, n);
    if (c < 0 || (after && c == 0))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

static void store_set(const bytes* k, const uint8_t* v, int vn) {
  int i = bound(k->p, k->n, 0);
  if (i < scount && compare(skeys[i].p, skeys[i].n, k->p, k->n) == 0) {
    free(svals[i].p);
    svals[i] = copy(v, vn);
    return;
  }
  if (scount == scap) {
    scap = scap ? scap * 2 : 16;
    skeys = realloc(skeys, sizeof(bytes) * (size_t)scap);
    svals = realloc(svals, sizeof(bytes) * (size_t)scap);
    if (!skeys || !svals) abort();
  }
  memmove(skeys + i + 1, skeys + i, sizeof(bytes) * (size_t)(scount - i));
  memmove(svals + i + 1, svals + i, sizeof(bytes) * (size_t)(scount - i));
  skeys[i] = copy(k->p, k->n);
  svals[i] = copy(v, vn);
  scount++;
}

static void store_clear(const bytes* b, const bytes* e) {
  int i = bound(b->p, b->n, 0), j = bound(e->p, e->n, 0);
  if (j <= i) return;
  for (int x = i; x < j; x++) {
    free(skeys[x].p);
    free(svals[x].p);
  }
  memmove(skeys + i, skeys + j, sizeof(bytes) * (size_t)(scount - j));
  memmove(svals + i, svals + j, sizeof(bytes) * (size_t)(scount - j));
  scount -= j - i;
}

/* Key selector: the last key < k (<= k with or_equal), then offset steps. */
static int resolve(const uint8_t* k, int n, fdb_bool_t or_equal, int offset) {
  return bound(k, n, or_equal != 0) - 1 + offset;
}

/* ---- counters and hooks ---- */
static int live_futures, live_transactions, live_databases;
static int fail_commits_left, fail_commit_code;
static int last_option = -1, last_option_length = -1;
static int64_t last_option_value;
static char last_cluster_file[4096];
static int network_selected, network_setup, network_running, network_stop;

int fake_live_futures(void) { return __atomic_load_n(&live_futures, __ATOMIC_SEQ_CST); }
int fake_live_transactions(void) { return __atomic_load_n(&live_transactions, __ATOMIC_SEQ_CST); }
int fake_live_databases(void) { return __atomic_load_n(&live_databases, __ATOMIC_SEQ_CST); }
int fake_network_running(void) {
  pthread_mutex_lock(&mu);
  int r = network_running;
  pthread_mutex_unlock(&mu);
  return r;
}
void fake_fail_commits(int count, int code) {
  pthread_mutex_lock(&mu);
  fail_commits_left = count;
  fail_commit_code = code;
  pthread_mutex_unlock(&mu);
}
int fake_last_option(void) { return last_option; }
int fake_last_option_length(void) { return last_option_length; }
int64_t fake_last_option_value(void) { return last_option_value; }
const char* fake_last_cluster_file(void) { return last_cluster_file; }

/* ---- API version and network ---- */
int fdb_get_max_api_version(void) { return 730; }

fdb_error_t fdb_select_api_version_impl(int runtime_version, int header_version) {
  if (runtime_version != 730 || header_version != 730) return 2203;
  if (network_selected) return 2201;
  network_selected = 1;
  return 0;
}

const char* fdb_get_error(fdb_error_t code) {
  switch (code) {
    case 0: return "Success";
    case 1020: return "fake: not committed";
    case 1025: return "fake: transaction cancelled";
    case 2006: return "fake: invalid option value";
    case 2007: return "fake: invalid option";
    case 2012: return "fake: range limits invalid";
    case 2018: return "fake: invalid mutation type";
    case 2101: return "fake: transaction too large";
    case 2104: return "fake: connection string invalid";
    default: return "fake: some error";
  }
}

fdb_error_t fdb_setup_network(void) {
  if (!network_selected) return 2200;
  if (network_setup) return 2009;
  network_setup = 1;
  return 0;
}

fdb_error_t fdb_run_network(void) {
  if (!network_setup) return 2008;
  pthread_mutex_lock(&mu);
  network_running = 1;
  pthread_cond_broadcast(&cv);
  while (!network_stop) pthread_cond_wait(&cv, &mu);
  network_running = 0;
  pthread_mutex_unlock(&mu);
  return 0;
}

fdb_error_t fdb_stop_network(void) {
  if (!network_setup) return 2008;
  pthread_mutex_lock(&mu);
  network_stop = 1;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  return 0;
}

/* ---- futures ---- */
typedef struct {
  int magic;
  fdb_error_t err;
  fdb_bool_t present;
  bytes value;
  fake_kv* kvs;
  fake_key* keys;
  int count;
  fdb_bool_t more;
  bytes* owned;
  int nowned;
  uint8_t* shifted;
} future;

static future* new_future(fdb_error_t err) {
  future* f = xmalloc(sizeof *f);
  f->magic = LIVE;
  f->err = err;
  __atomic_add_fetch(&live_futures, 1, __ATOMIC_SEQ_CST);
  return f;
}

static future* live(void* p) {
  future* f = p;
  if (f == NULL || f->magic != LIVE) {
    fprintf(stderr, "fake libfdb_c: use of a future that is not live\n");
    abort();
  }
  return f;
}

static const uint8_t* own(future* f, const bytes* b) {
  f->owned = realloc(f->owned, sizeof(bytes) * (size_t)(f->nowned + 1));
  if (!f->owned) abort();
  f->owned[f->nowned] = copy(b->p, b->n);
  return f->owned[f->nowned++].p;
}

void fdb_future_destroy(void* p) {
  future* f = live(p);
  f->magic = DEAD;
  free(f->value.p);
  free(f->kvs);
  free(f->keys);
  free(f->shifted);
  for (int i = 0; i < f->nowned; i++) free(f->owned[i].p);
  free(f->owned);
  free(f);
  __atomic_sub_fetch(&live_futures, 1, __ATOMIC_SEQ_CST);
}

fdb_error_t fdb_future_block_until_ready(void* p) {
  live(p);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&mu);
  int r = 0;
  while (!network_running && r == 0) r = pthread_cond_timedwait(&cv, &mu, &until);
  int running = network_running;
  pthread_mutex_unlock(&mu);
  return running ? 0 : 1004;
}
fdb_bool_t fdb_future_is_ready(void* p) {
  live(p);
  return fake_network_running();
}
fdb_error_t fdb_future_get_error(void* p) { return live(p)->err; }

fdb_error_t fdb_future_get_value(void* p, fdb_bool_t* present, const uint8_t** value, int* length) {
  future* f = live(p);
  if (f->err) return f->err;
  *present = f->present;
  *value = f->value.p;
  *length = f->value.n;
  return 0;
}

fdb_error_t fdb_future_get_key(void* p, const uint8_t** key, int* length) {
  future* f = live(p);
  if (f->err) return f->err;
  *key = f->value.p;
  *length = f->value.n;
  return 0;
}

/* A copy of an array, two bytes past an aligned address. */
static const void* unaligned(future* f, const void* array, size_t size) {
  free(f->shifted);
  f->shifted = xmalloc(size + 2);
  if (size > 0) memcpy(f->shifted + 2, array, size);
  return f->shifted + 2;
}

fdb_error_t fdb_future_get_keyvalue_array(void* p, const fake_kv** kvs, int* count, fdb_bool_t* more) {
  future* f = live(p);
  if (f->err) return f->err;
  *kvs = unaligned(f, f->kvs, sizeof(fake_kv) * (size_t)f->count);
  *count = f->count;
  *more = f->more;
  return 0;
}

fdb_error_t fdb_future_get_key_array(void* p, const fake_key** keys, int* count) {
  future* f = live(p);
  if (f->err) return f->err;
  *keys = unaligned(f, f->keys, sizeof(fake_key) * (size_t)f->count);
  *count = f->count;
  return 0;
}

/* ---- databases and transactions ---- */
typedef struct {
  int magic;
} database;

enum { M_SET, M_CLEAR_RANGE, M_ATOMIC };
typedef struct {
  int type, op;
  bytes a, b;
} mutation;

typedef struct {
  int magic;
  mutation* muts;
  int nmuts;
  int cancelled;
} transaction;

fdb_error_t fdb_create_database(const char* path, void** out) {
  snprintf(last_cluster_file, sizeof last_cluster_file, "%s", path ? path : "(null)");
  if (path && strstr(path, "refuse")) return 2104;
  database* d = xmalloc(sizeof *d);
  d->magic = LIVE;
  __atomic_add_fetch(&live_databases, 1, __ATOMIC_SEQ_CST);
  *out = d;
  return 0;
}

void fdb_database_destroy(void* p) {
  database* d = p;
  if (d->magic != LIVE) abort();
  d->magic = DEAD;
  free(d);
  __atomic_sub_fetch(&live_databases, 1, __ATOMIC_SEQ_CST);
}

fdb_error_t fdb_database_create_transaction(void* p, void** out) {
  if (((database*)p)->magic != LIVE) abort();
  transaction* t = xmalloc(sizeof *t);
  t->magic = LIVE;
  __atomic_add_fetch(&live_transactions, 1, __ATOMIC_SEQ_CST);
  *out = t;
  return 0;
}

static transaction* tr(void* p) {
  transaction* t = p;
  if (t == NULL || t->magic != LIVE) {
    fprintf(stderr, "fake libfdb_c: use of a transaction that is not live\n");
    abort();
  }
  return t;
}

static void drop_mutations(transaction* t) {
  for (int i = 0; i < t->nmuts; i++) {
    free(t->muts[i].a.p);
    free(t->muts[i].b.p);
  }
  free(t->muts);
  t->muts = NULL;
  t->nmuts = 0;
}

void fdb_transaction_destroy(void* p) {
  transaction* t = tr(p);
  drop_mutations(t);
  t->magic = DEAD;
  free(t);
  __atomic_sub_fetch(&live_transactions, 1, __ATOMIC_SEQ_CST);
}

void fdb_transaction_cancel(void* p) { tr(p)->cancelled = 1; }

void fdb_transaction_reset(void* p) {
  transaction* t = tr(p);
  drop_mutations(t);
  t->cancelled = 0;
}

fdb_error_t fdb_transaction_set_option(void* p, int option, const uint8_t* value, int length) {
  tr(p);
  last_option = option;
  last_option_length = value ? length : 0;
  last_option_value = 0;
  if (option == 500) { /* timeout: an Int, 8 bytes little-endian */
    if (!value || length != 8) return 2006;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)value[i] << (8 * i);
    last_option_value = (int64_t)v;
    return 0;
  }
  if (option == 30) return value || length ? 2006 : 0; /* takes no value */
  return 2007;
}

static void add_mutation(transaction* t, int type, int op, const uint8_t* a, int an, const uint8_t* b,
                         int bn) {
  if (t->cancelled) return;
  t->muts = realloc(t->muts, sizeof(mutation) * (size_t)(t->nmuts + 1));
  if (!t->muts) abort();
  mutation* m = &t->muts[t->nmuts++];
  m->type = type;
  m->op = op;
  m->a = copy(a, an);
  m->b = copy(b, bn);
}

void fdb_transaction_set(void* p, const uint8_t* k, int kn, const uint8_t* v, int vn) {
  add_mutation(tr(p), M_SET, 0, k, kn, v, vn);
}

void fdb_transaction_clear(void* p, const uint8_t* k, int kn) {
  /* [k, k + 00) */
  uint8_t* e = xmalloc((size_t)kn + 1);
  if (kn > 0) memcpy(e, k, (size_t)kn);
  e[kn] = 0;
  add_mutation(tr(p), M_CLEAR_RANGE, 0, k, kn, e, kn + 1);
  free(e);
}

void fdb_transaction_clear_range(void* p, const uint8_t* b, int bn, const uint8_t* e, int en) {
  add_mutation(tr(p), M_CLEAR_RANGE, 0, b, bn, e, en);
}

void fdb_transaction_atomic_op(void* p, const uint8_t* k, int kn, const uint8_t* param, int pn, int op) {
  add_mutation(tr(p), M_ATOMIC, op, k, kn, param, pn);
}

void* fdb_transaction_get(void* p, const uint8_t* k, int kn, fdb_bool_t snapshot) {
  (void)snapshot;
  transaction* t = tr(p);
  if (t->cancelled) return new_future(1025);
  future* f = new_future(0);
  pthread_mutex_lock(&mu);
  int i = bound(k, kn, 0);
  if (i < scount && compare(skeys[i].p, skeys[i].n, k, kn) == 0) {
    f->present = 1;
    f->value = copy(svals[i].p, svals[i].n);
  }
  pthread_mutex_unlock(&mu);
  return f;
}

void* fdb_transaction_get_key(void* p, const uint8_t* k, int kn, fdb_bool_t or_equal, int offset,
                              fdb_bool_t snapshot) {
  (void)snapshot;
  transaction* t = tr(p);
  if (t->cancelled) return new_future(1025);
  future* f = new_future(0);
  pthread_mutex_lock(&mu);
  int i = resolve(k, kn, or_equal, offset);
  if (i < 0)
    f->value = copy((const uint8_t*)"", 0);
  else if (i >= scount)
    f->value = copy((const uint8_t*)"\xff", 1);
  else
    f->value = copy(skeys[i].p, skeys[i].n);
  pthread_mutex_unlock(&mu);
  return f;
}

void* fdb_transaction_get_range(void* p, const uint8_t* bk, int bn, fdb_bool_t bor, int boff,
                                const uint8_t* ek, int en, fdb_bool_t eor, int eoff, int limit,
                                int target_bytes, int mode, int iteration, fdb_bool_t snapshot,
                                fdb_bool_t reverse) {
  (void)snapshot;
  transaction* t = tr(p);
  if (t->cancelled) return new_future(1025);
  if (limit < 0 || target_bytes < 0) return new_future(2012);
  if (mode == 0 && limit == 0) return new_future(2210);
  int page = limit > 0 ? limit : mode == -1 ? (iteration > 0 ? iteration : 1) : 2;
  future* f = new_future(0);
  pthread_mutex_lock(&mu);
  int b = resolve(bk, bn, bor, boff), e = resolve(ek, en, eor, eoff);
  if (b < 0) b = 0;
  if (e > scount) e = scount;
  int avail = e > b ? e - b : 0;
  f->kvs = xmalloc(sizeof(fake_kv) * (size_t)(avail ? avail : 1));
  long size = 0;
  while (f->count < avail && f->count < page && (target_bytes == 0 || size < target_bytes)) {
    int i = reverse ? e - 1 - f->count : b + f->count;
    fake_kv* kv = &f->kvs[f->count++];
    kv->key = own(f, &skeys[i]);
    kv->key_length = skeys[i].n;
    kv->value = own(f, &svals[i]);
    kv->value_length = svals[i].n;
    size += skeys[i].n + svals[i].n;
  }
  f->more = f->count < avail;
  pthread_mutex_unlock(&mu);
  return f;
}

void* fdb_transaction_get_range_split_points(void* p, const uint8_t* bk, int bn, const uint8_t* ek,
                                             int en, int64_t chunk_size) {
  transaction* t = tr(p);
  if (t->cancelled) return new_future(1025);
  future* f = new_future(0);
  pthread_mutex_lock(&mu);
  int b = bound(bk, bn, 0), e = bound(ek, en, 0);
  f->keys = xmalloc(sizeof(fake_key) * (size_t)(e - b + 2));
  bytes begin = {(uint8_t*)bk, bn}, end = {(uint8_t*)ek, en};
  f->keys[f->count].key = own(f, &begin);
  f->keys[f->count++].key_length = bn;
  int64_t run = 0;
  for (int i = b; i < e; i++) {
    run += skeys[i].n + svals[i].n;
    if (chunk_size > 0 && run >= chunk_size && i + 1 < e) {
      f->keys[f->count].key = own(f, &skeys[i + 1]);
      f->keys[f->count++].key_length = skeys[i + 1].n;
      run = 0;
    }
  }
  f->keys[f->count].key = own(f, &end);
  f->keys[f->count++].key_length = en;
  pthread_mutex_unlock(&mu);
  return f;
}

/* Little-endian add; the result has the operand's length. */
static void apply_add(const mutation* m) {
  int i = bound(m->a.p, m->a.n, 0);
  const bytes* old = i < scount && compare(skeys[i].p, skeys[i].n, m->a.p, m->a.n) == 0 ? &svals[i] : NULL;
  uint8_t* sum = xmalloc((size_t)m->b.n);
  unsigned carry = 0;
  for (int k = 0; k < m->b.n; k++) {
    unsigned x = (old && k < old->n ? old->p[k] : 0) + m->b.p[k] + carry;
    sum[k] = (uint8_t)x;
    carry = x >> 8;
  }
  store_set(&m->a, sum, m->b.n);
  free(sum);
}

fdb_error_t fdb_transaction_add_conflict_range(void* p, const uint8_t* b, int bn, const uint8_t* e, int en,
                                              int type) {
  (void)tr(p);
  (void)b;
  (void)bn;
  (void)e;
  (void)en;
  return type == 0 || type == 1 ? 0 : 2006;
}

void* fdb_transaction_commit(void* p) {
  transaction* t = tr(p);
  if (t->cancelled) return new_future(1025);
  pthread_mutex_lock(&mu);
  if (fail_commits_left > 0) {
    fail_commits_left--;
    int code = fail_commit_code;
    pthread_mutex_unlock(&mu);
    return new_future(code);
  }
  for (int i = 0; i < t->nmuts; i++) {
    if (t->muts[i].type == M_ATOMIC && t->muts[i].op != 2) {
      pthread_mutex_unlock(&mu);
      return new_future(2018);
    }
  }
  for (int i = 0; i < t->nmuts; i++) {
    const mutation* m = &t->muts[i];
    if (m->type == M_SET)
      store_set(&m->a, m->b.p, m->b.n);
    else if (m->type == M_CLEAR_RANGE)
      store_clear(&m->a, &m->b);
    else
      apply_add(m);
  }
  pthread_mutex_unlock(&mu);
  drop_mutations(t);
  return new_future(0);
}

void* fdb_transaction_on_error(void* p, fdb_error_t code) {
  transaction* t = tr(p);
  switch (code) {
    case 1007: case 1009: case 1020: case 1021: case 1037: case 1038:
      fdb_transaction_reset(t);
      return new_future(0);
    default:
      return new_future(code);
  }
}
