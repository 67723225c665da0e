// Duplicated rows, row groups and the first repeat, by hashing: one pass over
// the rows in scan order, each row hashed from its columns read in place,
// an open-addressing table of row indices, and full rows compared only when
// their hashes match. Equality is the row set's: values compared exactly,
// -0 equal to +0, NA equal to NA, every NaN equal to every other NaN, and
// NA, NaN and numbers distinct; strings equal when R's string comparison
// finds them equal.
//
// The hash is keyed by a per-process random key, so that no input fixed in
// advance collides; and a scan whose probes exceed a budget linear in the
// rows seen (a flood of collisions, whatever its cause) starts over with a
// sort of the rows, O(n log n) on any input.
#include "brolvane.h"
#include "huge_pages.h"
#include <R_ext/Arith.h>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#if defined(_WIN32)
#include <process.h>
#define rowPid() ((uint64_t) _getpid())
#else
#include <unistd.h>
#define rowPid() ((uint64_t) getpid())
#endif

namespace {

enum { FLAGS = 0, GROUPS = 1, FIRST = 2 };
enum { DBL = 0, INT = 1, STR = 2 };

// v != v is the NaN test, inline; R's ISNAN is a call in C++.
inline bool nan(double v) { return v != v; }

// What a value contributes to the hash: the same for values that are equal.
inline uint64_t key(double v)
{
    if (nan(v))
        return R_IsNA(v) ? 0x7ff00000000007a2ULL : 0x7ff8000000000000ULL;
    v += 0.0;  // -0 becomes +0; every other number stays as it is
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}
inline uint64_t key(int v) { return (uint32_t) v; }
// strings come from R's cache of them, or from one translation: one
// pointer for each text
inline uint64_t key(SEXP s) { return (uint64_t) (uintptr_t) s; }

inline bool same(double a, double b)
{
    return a == b || (nan(a) && nan(b) && R_IsNA(a) == R_IsNA(b));
}
inline bool same(int a, int b) { return a == b; }

// A total order whose ties are the equal values: numbers, then NA, then NaN.
inline int order(double a, double b)
{
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    if (a == b)
        return 0;
    const int ca = nan(a) ? (R_IsNA(a) ? 1 : 2) : 0, cb = nan(b) ? (R_IsNA(b) ? 1 : 2) : 0;
    return (ca > cb) - (ca < cb);
}
inline int order(int a, int b) { return (a > b) - (a < b); }
inline int order(SEXP a, SEXP b) { return ((uintptr_t) a > (uintptr_t) b) - ((uintptr_t) a < (uintptr_t) b); }

uint64_t splitMix(uint64_t *s)
{
    uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The key, drawn once when the library is loaded: from the clocks, the
// process id and where the loader put the library and the stack. R's
// random number generator is not touched.
struct tKey {
    uint64_t start, end;
};
tKey drawKey()
{
    int local = 0;
    uint64_t s = (uint64_t) std::chrono::system_clock::now().time_since_epoch().count();
    s ^= splitMix(&s) ^ (uint64_t) std::chrono::steady_clock::now().time_since_epoch().count();
    s ^= splitMix(&s) ^ (rowPid() << 17);
    s ^= splitMix(&s) ^ (uint64_t) (uintptr_t) &local;
    s ^= splitMix(&s) ^ (uint64_t) (uintptr_t) &drawKey;
    tKey k;
    k.start = splitMix(&s);
    k.end = splitMix(&s);
    return k;
}
const tKey rowKey = drawKey();

inline uint64_t step(uint64_t h, uint64_t k)
{
    h ^= k;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 32);
}

// A bijection, so that with one column the 64-bit hash still decides.
inline uint64_t finish(uint64_t h)
{
    h ^= rowKey.end;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

template <typename T>
inline void hashColumn(uint64_t *h, const T *c, int len)
{
    for (int k = 0; k < len; k++)
        h[k] = step(h[k], key(c[k]));
}

// The columns of a matrix (and perhaps one more, as its last), each read
// in place; a column's start is computed, not stored.
template <typename T>
struct tMatrixRows {
    const T *x, *extra;
    R_xlen_t n;
    int p;
    int width() const { return p + (extra != NULL); }
    const T *column(int j) const { return j < p ? x + (R_xlen_t) j * n : extra; }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        for (int j = 0, q = width(); j < q; j++)
            hashColumn(h, column(j) + lo, len);
    }
    bool same(R_xlen_t a, R_xlen_t b) const
    {
        for (int j = 0, q = width(); j < q; j++) {
            const T *c = column(j);
            if (!::same(c[a], c[b]))
                return false;
        }
        return true;
    }
    int order(R_xlen_t a, R_xlen_t b) const
    {
        for (int j = 0, q = width(); j < q; j++) {
            const T *c = column(j);
            if (int o = ::order(c[a], c[b]))
                return o;
        }
        return 0;
    }
    void prefetch(R_xlen_t row) const
    {
        for (int j = 0, q = width(); j < q && j < 4; j++)
            __builtin_prefetch(column(j) + row);
    }
};

// The columns of a data frame, of three kinds: doubles, integers (also
// logicals and factor codes) and strings.
struct tColumn {
    const void *at;
    int kind;
};

struct tFrameRows {
    const tColumn *col;
    int p;
    int width() const { return p; }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        for (int j = 0; j < p; j++) {
            switch (col[j].kind) {
            case DBL: hashColumn(h, (const double *) col[j].at + lo, len); break;
            case INT: hashColumn(h, (const int *) col[j].at + lo, len); break;
            default: hashColumn(h, (const SEXP *) col[j].at + lo, len); break;
            }
        }
    }
    bool same(R_xlen_t a, R_xlen_t b) const
    {
        for (int j = 0; j < p; j++) {
            bool eq;
            switch (col[j].kind) {
            case DBL: { const double *c = (const double *) col[j].at; eq = ::same(c[a], c[b]); break; }
            case INT: { const int *c = (const int *) col[j].at; eq = c[a] == c[b]; break; }
            default: { const SEXP *c = (const SEXP *) col[j].at; eq = c[a] == c[b]; break; }
            }
            if (!eq)
                return false;
        }
        return true;
    }
    int order(R_xlen_t a, R_xlen_t b) const
    {
        for (int j = 0; j < p; j++) {
            int o;
            switch (col[j].kind) {
            case DBL: { const double *c = (const double *) col[j].at; o = ::order(c[a], c[b]); break; }
            case INT: { const int *c = (const int *) col[j].at; o = ::order(c[a], c[b]); break; }
            default: { const SEXP *c = (const SEXP *) col[j].at; o = ::order(c[a], c[b]); break; }
            }
            if (o)
                return o;
        }
        return 0;
    }
    void prefetch(R_xlen_t row) const
    {
        for (int j = 0; j < p && j < 4; j++) {
            const size_t size = col[j].kind == DBL ? sizeof(double)
                                : col[j].kind == INT ? sizeof(int) : sizeof(SEXP);
            __builtin_prefetch((const char *) col[j].at + row * size);
        }
    }
};

// A slot holds the hash of a row (all 64 bits for one column, where they
// decide equality; the high 32 otherwise, which keeps the table small).
template <typename H>
struct tSlot {
    H hash;
    int32_t row;  // row index + 1 (or, where hashes decide, the row's group); 0: empty
};

// The table of distinct rows so far: sized for them, not for all rows, so
// that it stays small (and in cache) when rows repeat. A slot comes from the
// stored hash, so growing needs no row to be hashed again.
template <typename H>
struct tTable {
    tSlot<H> *slot;
    int bits;
    uint64_t mask;
    R_xlen_t used;

    explicit tTable(int b) : bits(b), mask(((uint64_t) 1 << b) - 1), used(0)
    {
        const size_t bytes = ((size_t) mask + 1) * sizeof(tSlot<H>);
        slot = (tSlot<H> *) R_alloc(bytes, 1);
        // probes land anywhere in a large table: TLB misses on top of
        // cache misses, unless its pages are huge
        hugePages(slot, bytes);
        std::memset(slot, 0, bytes);
    }
    uint64_t home(H hash) const { return (uint64_t) hash >> (8 * sizeof(H) - bits); }
    // A table of 2^b slots with the same rows.
    void grow(int b)
    {
        tTable bigger(b);
        for (uint64_t s = 0; s <= mask; s++) {
            if (slot[s].row == 0)
                continue;
            uint64_t t = bigger.home(slot[s].hash);
            while (bigger.slot[t].row != 0)
                t = (t + 1) & bigger.mask;
            bigger.slot[t] = slot[s];
        }
        bigger.used = used;
        *this = bigger;
    }
};

// Values hashed or compared between two checks for an interrupt.
const R_xlen_t interruptWork = (R_xlen_t) 1 << 22;
// Probes the scan may take, beyond one per row: a table at most half full
// needs about 1.5 on average.
const R_xlen_t probeBase = (R_xlen_t) 1 << 16, probesPerRow = 8;
const R_xlen_t OVER_BUDGET = -1;

// Rows are hashed a block at a time, column by column within the block, so
// that each column is read sequentially; a block holds at most about a
// million values. The probes are pipelined over the block: the home slot of
// the row `far` ahead is prefetched, and for the row `near` ahead, whose
// slot has arrived, the earlier row it will most likely be compared with.
// Each step of the hash is a bijection of the next key, so with one column
// equal hashes are equal rows and the earlier row is not read at all.
// Returns the 1-based index of the first repeat for FIRST (0 if none), the
// number of groups otherwise, or OVER_BUDGET when the probes went past
// `budget` (or, for budget < 0, past the linear bound). Everything it
// allocates comes from R_alloc and no frame here owns anything, so an R
// error or an interrupt may end it at any point.
template <typename H, typename Rows>
R_xlen_t hashRows(const Rows &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget)
{
    if (n == 0)
        return 0;
    const int p = rows.width();
    // Small, for a block's rows; when the first block is mostly distinct
    // rows, at once as large as all rows need (up to 2^21 slots), so that
    // the table does not grow step by step through sizes beyond the cache.
    int full = 4;
    while (full < 21 && ((R_xlen_t) 1 << full) < 2 * (R_xlen_t) n)
        full++;
    enum { maxBlock = 2048 };
    const int far = 16, near = 8;
    int block = p > 0 ? (1 << 20) / p : maxBlock;
    block = block < 1 ? 1 : block > maxBlock ? maxBlock : block;
    int first = 4;
    while (first < 12 && ((R_xlen_t) 1 << first) < 2 * (R_xlen_t) block)
        first++;
    tTable<H> table(full < first ? full : first);
    const int shift = 64 - 8 * sizeof(H);
    // Equal hashes are equal rows: the earlier row is never read, and a
    // slot can keep the row's group instead of its index.
    const bool exact = sizeof(H) == 8 && p == 1;
    // rows beyond the cache are worth fetching ahead
    const bool bigMatrix = (double) n * p * 8 > 8e6;
    uint64_t h[maxBlock];
    H tag[maxBlock];
    int groups = 0;
    R_xlen_t probes = 0, work = 0, done = 0;
    const bool linear = budget < 0;
    if (linear)
        budget = probeBase;
    const int nblocks = (n + block - 1) / block;
    for (int b = 0; b < nblocks; b++) {
        const R_xlen_t lo = fromLast ? (R_xlen_t) n - (R_xlen_t) (b + 1) * block : (R_xlen_t) b * block;
        const int from = lo < 0 ? 0 : (int) lo;
        const int hi = (int) (lo + block < n ? lo + block : n), len = hi - from;
        for (int k = 0; k < len; k++)
            h[k] = rowKey.start;
        rows.hash(h, from, len);
        // in scan order from here on
        for (int k = 0; k < len; k++)
            tag[k] = (H) (finish(h[fromLast ? len - 1 - k : k]) >> shift);
        R_xlen_t compared = 0;
        for (int k = 0; k < len; k++) {
            // a table of up to 2^14 slots stays in cache anyway
            if (k + far < len && table.bits > 14)
                __builtin_prefetch(table.slot + table.home(tag[k + far]));
            if (k + near < len && p > 1 && bigMatrix) {
                const tSlot<H> &ahead = table.slot[table.home(tag[k + near])];
                if (ahead.row != 0 && ahead.hash == tag[k + near]) {
                    rows.prefetch(ahead.row - 1);
                    if (mode == GROUPS)
                        __builtin_prefetch(out + ahead.row - 1);
                }
            }
            const int i = fromLast ? hi - 1 - k : from + k;
            const H t = tag[k];
            uint64_t s = table.home(t);
            for (;;) {
                tSlot<H> &slot = table.slot[s];
                if (slot.row == 0) {
                    slot.hash = t;
                    slot.row = i + 1;
                    if (mode == FLAGS) {
                        out[i] = 0;
                    } else if (mode == GROUPS) {
                        out[i] = ++groups;
                        if (exact)
                            slot.row = groups;
                    }
                    if (2 * ++table.used > (R_xlen_t) table.mask)
                        table.grow(table.bits + 1);
                    break;
                }
                if (slot.hash == t && (exact || (compared++, rows.same(slot.row - 1, i)))) {
                    if (mode == FLAGS)
                        out[i] = 1;
                    else if (mode == GROUPS)
                        out[i] = exact ? slot.row : out[slot.row - 1];
                    else
                        return (R_xlen_t) i + 1;
                    break;
                }
                if (++probes > budget)
                    return OVER_BUDGET;
                s = (s + 1) & table.mask;
            }
        }
        done += len;
        if (linear)
            budget = probeBase + probesPerRow * done;
        if (b == 0 && 4 * table.used > 3 * (R_xlen_t) len && full > table.bits)
            table.grow(full);
        work += ((R_xlen_t) len + compared) * (p > 0 ? p : 1);
        if (work >= interruptWork) {
            work = 0;
            R_CheckUserInterrupt();
        }
    }
    return mode == FIRST ? 0 : groups;
}

// The same answers from a sort of the rows: O(n log n) comparisons on any
// input. The row indices, in scan order, are merge sorted (stable: equal
// rows stay in scan order, the first met leading its run).
template <typename Rows>
R_xlen_t sortRows(const Rows &rows, int n, bool fromLast, int mode, int *out)
{
    if (n == 0)
        return 0;
    const int p = rows.width();
    int *idx = (int *) R_alloc((size_t) n, sizeof(int));
    int *tmp = (int *) R_alloc((size_t) n, sizeof(int));
    for (int k = 0; k < n; k++)
        idx[k] = fromLast ? n - 1 - k : k;
    const R_xlen_t perCheck = interruptWork / (p > 0 ? p : 1) + 1;
    R_xlen_t work = 0;
    for (int run = 1; run < n; run *= 2) {
        for (int lo = 0; lo < n; lo += 2 * run) {
            const int mid = lo + run < n ? lo + run : n, hi = mid + run < n ? mid + run : n;
            int a = lo, b = mid, k = lo;
            while (a < mid && b < hi)
                tmp[k++] = rows.order(idx[b], idx[a]) < 0 ? idx[b++] : idx[a++];
            while (a < mid)
                tmp[k++] = idx[a++];
            while (b < hi)
                tmp[k++] = idx[b++];
            if ((work += hi - lo) >= perCheck) {
                work = 0;
                R_CheckUserInterrupt();
            }
        }
        int *swap = idx;
        idx = tmp;
        tmp = swap;
    }
    // the leader of each run of equal rows: in `out` for groups, whose
    // rows are then numbered in order
    R_xlen_t firstAt = -1;
    int lead = idx[0];
    for (int k = 0; k < n; k++) {
        const int i = idx[k];
        if (k > 0 && rows.order(lead, i) != 0)
            lead = i;
        const bool repeat = i != lead;
        if (mode == FLAGS) {
            out[i] = repeat;
        } else if (mode == GROUPS) {
            out[i] = lead;
        } else if (repeat) {
            const R_xlen_t at = fromLast ? (R_xlen_t) n - 1 - i : i;
            if (firstAt < 0 || at < firstAt)
                firstAt = at;
        }
        if ((work += 1) >= perCheck) {
            work = 0;
            R_CheckUserInterrupt();
        }
    }
    if (mode == FIRST)
        return firstAt < 0 ? 0 : (fromLast ? n - firstAt : firstAt + 1);
    if (mode == FLAGS)
        return 0;
    // in scan order a leader comes before the rest of its run
    int groups = 0;
    for (int k = 0; k < n; k++) {
        const int i = fromLast ? n - 1 - k : k;
        out[i] = out[i] == i ? ++groups : out[out[i]];
    }
    return groups;
}

// strategy: < 0 hashes with the linear probe budget; 0 sorts; > 0 hashes
// with that fixed budget. Either way a hash over budget ends in the sort.
// *sorted tells which answered.
template <typename Rows>
R_xlen_t scanRows(const Rows &rows, int n, bool fromLast, int mode, int *out, int strategy,
                  bool *sorted)
{
    R_xlen_t r = OVER_BUDGET;
    if (strategy != 0)
        r = rows.width() == 1 ? hashRows<uint64_t>(rows, n, fromLast, mode, out, strategy)
                              : hashRows<uint32_t>(rows, n, fromLast, mode, out, strategy);
    *sorted = r == OVER_BUDGET;
    return *sorted ? sortRows(rows, n, fromLast, mode, out) : r;
}

void checkFlags(SEXP fromLast, SEXP mode)
{
    if (TYPEOF(fromLast) != LGLSXP || XLENGTH(fromLast) != 1 || LOGICAL(fromLast)[0] == NA_LOGICAL)
        Rf_error("'fromLast' must be TRUE or FALSE");
    if (TYPEOF(mode) != INTSXP || XLENGTH(mode) != 1 || INTEGER(mode)[0] < FLAGS ||
        INTEGER(mode)[0] > FIRST)
        Rf_error("'mode' must be 0, 1 or 2");
}

// The rows' dimensions, checked against the data: a 'dim' forged onto a
// shorter vector must not be read past.
void matrixDims(SEXP x, int *n, int *p)
{
    const int type = TYPEOF(x);
    SEXP dims = Rf_getAttrib(x, R_DimSymbol);
    if ((type != REALSXP && type != INTSXP && type != LGLSXP) || TYPEOF(dims) != INTSXP ||
        XLENGTH(dims) != 2)
        Rf_error("'x' must be a numeric, integer or logical matrix");
    *n = INTEGER(dims)[0];
    *p = INTEGER(dims)[1];
    if (*n < 0 || *p < 0 || (R_xlen_t) *n * *p != XLENGTH(x))
        Rf_error("'x' has a 'dim' attribute (%d, %d) that does not match its length", *n, *p);
}

SEXP allocResult(int mode, int n)
{
    return mode == FIRST ? Rf_allocVector(INTSXP, 1)
                         : Rf_allocVector(mode == FLAGS ? LGLSXP : INTSXP, n);
}

void finishResult(SEXP out, int mode, R_xlen_t r)
{
    if (mode == FIRST)
        INTEGER(out)[0] = (int) r;
    else if (mode == GROUPS)
        Rf_setAttrib(out, Rf_install("n"), Rf_ScalarInteger((int) r));
}

void rowNames(SEXP x, SEXP out)
{
    SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
    if (!Rf_isNull(dn) && !Rf_isNull(VECTOR_ELT(dn, 0)))
        Rf_setAttrib(out, R_NamesSymbol, VECTOR_ELT(dn, 0));
}

template <typename T>
R_xlen_t scanMatrix(const T *x, int n, int p, const T *extra, bool last, int m, int *o,
                    int strategy, bool *sorted)
{
    tMatrixRows<T> rows = {x, extra, n, p};
    return scanRows(rows, n, last, m, o, strategy, sorted);
}

const char *columnName(SEXP names, int j)
{
    return TYPEOF(names) == STRSXP && XLENGTH(names) > j ? Rf_translateChar(STRING_ELT(names, j))
                                                         : "";
}

bool ascii(SEXP s)
{
    for (const unsigned char *c = (const unsigned char *) R_CHAR(s); *c; c++)
        if (*c > 127)
            return false;
    return true;
}

// A string column as its strings are compared: when one text could be
// written in two of its encodings (UTF-8, Latin-1, or native and not
// ASCII), every string translated to UTF-8, each text then one string of
// R's cache; otherwise in place. R marks no ASCII string, and strings
// declared as bytes equal only themselves, as in R.
SEXP comparableStrings(SEXP c)
{
    const R_xlen_t n = XLENGTH(c);
    bool utf8 = false, latin1 = false;
    for (R_xlen_t i = 0; i < n; i++) {
        const cetype_t e = Rf_getCharCE(STRING_ELT(c, i));
        utf8 = utf8 || e == CE_UTF8;
        latin1 = latin1 || e == CE_LATIN1;
    }
    bool mixed = utf8 && latin1;
    for (R_xlen_t i = 0; !mixed && (utf8 || latin1) && i < n; i++) {
        SEXP s = STRING_ELT(c, i);
        mixed = s != NA_STRING && Rf_getCharCE(s) == CE_NATIVE && !ascii(s);
    }
    if (!mixed)
        return c;
    SEXP t = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP s = STRING_ELT(c, i);
        const cetype_t e = Rf_getCharCE(s);
        if (s == NA_STRING || e == CE_UTF8 || e == CE_BYTES || (e == CE_NATIVE && ascii(s)))
            SET_STRING_ELT(t, i, s);
        else
            SET_STRING_ELT(t, i, Rf_mkCharCE(Rf_translateCharUTF8(s), CE_UTF8));
    }
    UNPROTECT(1);
    return t;
}

} // namespace

// x: a double, integer or logical matrix; fromLast: TRUE or FALSE; mode: 0
// for the duplicate flags (named by the row names), 1 for the group of each
// row with attribute "n", 2 for the index of the first repeat, or 0; extra:
// NULL, or for a double x one more column, a double vector of nrow(x).
extern "C" SEXP rowScan(SEXP x, SEXP fromLast, SEXP mode, SEXP extra)
{
    int n, p;
    matrixDims(x, &n, &p);
    checkFlags(fromLast, mode);
    if (!Rf_isNull(extra) && (TYPEOF(x) != REALSXP || TYPEOF(extra) != REALSXP || XLENGTH(extra) != n))
        Rf_error("'extra' must be NULL or, for a double 'x', a double vector of length nrow(x)");
    const int m = INTEGER(mode)[0];
    const bool last = LOGICAL(fromLast)[0];

    SEXP out = PROTECT(allocResult(m, n));
    int *o = m == FIRST ? NULL : INTEGER(out);
    bool sorted;
    const R_xlen_t r = TYPEOF(x) == REALSXP
        ? scanMatrix(REAL(x), n, p, Rf_isNull(extra) ? NULL : REAL(extra), last, m, o, -1, &sorted)
        : scanMatrix(INTEGER(x), n, p, (const int *) NULL, last, m, o, -1, &sorted);
    finishResult(out, m, r);
    if (m == FLAGS)
        rowNames(x, out);
    UNPROTECT(1);
    return out;
}

// x: a double, integer or logical matrix, or a data frame of n rows whose
// columns are doubles, integers, logicals, factors, strings, Dates or
// POSIXct times (n is not read for a matrix); fromLast and mode as for
// rowScan. A matrix's flags are named by its row names, a data frame's not.
// strategy: NULL, or for tests an integer that picks the sort (0) or a
// fixed probe budget (> 0); the result then tells by attribute "sorted"
// whether the sort gave it.
extern "C" SEXP rowTable(SEXP x, SEXP n, SEXP fromLast, SEXP mode, SEXP strategy)
{
    checkFlags(fromLast, mode);
    int st = -1;
    if (!Rf_isNull(strategy)) {
        if (TYPEOF(strategy) != INTSXP || XLENGTH(strategy) != 1 || INTEGER(strategy)[0] < 0)
            Rf_error("'strategy' must be NULL or one integer at least 0");
        st = INTEGER(strategy)[0];
    }
    const int m = INTEGER(mode)[0];
    const bool last = LOGICAL(fromLast)[0];
    bool sorted;
    SEXP out;
    int nprot = 0;
    if (TYPEOF(x) != VECSXP) {
        int nr, p;
        matrixDims(x, &nr, &p);
        out = PROTECT(allocResult(m, nr));
        nprot++;
        int *o = m == FIRST ? NULL : INTEGER(out);
        const R_xlen_t r = TYPEOF(x) == REALSXP
            ? scanMatrix(REAL(x), nr, p, (const double *) NULL, last, m, o, st, &sorted)
            : scanMatrix(INTEGER(x), nr, p, (const int *) NULL, last, m, o, st, &sorted);
        finishResult(out, m, r);
        if (m == FLAGS)
            rowNames(x, out);
    } else {
        if (!Rf_inherits(x, "data.frame"))
            Rf_error("'x' must be a matrix or a data frame");
        if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] < 0)
            Rf_error("'n' must be the number of rows of 'x'");
        const int nr = INTEGER(n)[0];
        if (XLENGTH(x) > INT_MAX)
            Rf_error("'x' has too many columns");
        const int p = (int) XLENGTH(x);
        SEXP names = Rf_getAttrib(x, R_NamesSymbol);
        tColumn *col = (tColumn *) R_alloc((size_t) p + 1, sizeof(tColumn));
        for (int j = 0; j < p; j++) {
            SEXP c = VECTOR_ELT(x, j);
            const int type = TYPEOF(c);
            const bool plain = !OBJECT(c), factor = Rf_inherits(c, "factor"),
                       time = Rf_inherits(c, "Date") || Rf_inherits(c, "POSIXct");
            const bool ok = Rf_isNull(Rf_getAttrib(c, R_DimSymbol)) &&
                ((plain && (type == REALSXP || type == INTSXP || type == LGLSXP || type == STRSXP)) ||
                 (factor && type == INTSXP) || (time && (type == REALSXP || type == INTSXP)));
            if (!ok) {
                SEXP cls = Rf_getAttrib(c, R_ClassSymbol);
                Rf_error("column %d ('%s') of 'x' is %s %s: the columns must be double, integer, "
                         "logical, factor, character, Date or POSIXct vectors", j + 1,
                         columnName(names, j), TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0 ? "of class"
                         : "of type", TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0
                         ? Rf_translateChar(STRING_ELT(cls, 0)) : Rf_type2char(type));
            }
            if (XLENGTH(c) != nr)
                Rf_error("column %d ('%s') of 'x' has %.0f values, not one for each of its %d rows",
                         j + 1, columnName(names, j), (double) XLENGTH(c), nr);
            if (type == STRSXP) {
                c = comparableStrings(c);
                if (c != VECTOR_ELT(x, j)) {
                    PROTECT(c);
                    nprot++;
                }
                col[j].at = STRING_PTR_RO(c);
                col[j].kind = STR;
            } else {
                col[j].at = type == REALSXP ? (const void *) REAL(c) : (const void *) INTEGER(c);
                col[j].kind = type == REALSXP ? DBL : INT;
            }
        }
        out = PROTECT(allocResult(m, nr));
        nprot++;
        tFrameRows rows = {col, p};
        const R_xlen_t r = scanRows(rows, nr, last, m, m == FIRST ? NULL : INTEGER(out), st, &sorted);
        finishResult(out, m, r);
    }
    if (!Rf_isNull(strategy))
        Rf_setAttrib(out, Rf_install("sorted"), Rf_ScalarLogical(sorted));
    UNPROTECT(nprot);
    return out;
}
