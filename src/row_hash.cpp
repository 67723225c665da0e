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
// rows seen (a flood of collisions, whatever its cause) starts over under a
// fresh key and, flooded again, with a sort of the rows, O(n log n) on any
// input.
#include "brolvane.h"
#include "huge_pages.h"
#include <R_ext/Arith.h>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
// R's NA among the NaNs, as R_IsNA tells it, inline: no call in a loop
// that needs its registers
inline bool isNA(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return nan(v) && (uint32_t) u == 1954;
}

// What a value contributes to the hash: the same for values that are equal.
inline uint64_t key(double v)
{
    if (nan(v))
        return isNA(v) ? 0x7ff00000000007a2ULL : 0x7ff8000000000000ULL;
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
    return a == b || (nan(a) && nan(b) && isNA(a) == isNA(b));
}
inline bool same(int a, int b) { return a == b; }
inline bool same(SEXP a, SEXP b) { return a == b; }

// A total order whose ties are the equal values: numbers, then NA, then NaN.
inline int order(double a, double b)
{
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    if (a == b)
        return 0;
    const int ca = nan(a) ? (isNA(a) ? 1 : 2) : 0, cb = nan(b) ? (isNA(b) ? 1 : 2) : 0;
    return (ca > cb) - (ca < cb);
}
inline int order(int a, int b) { return (a > b) - (a < b); }
// Words in the order of order(), equal for equal values: numbers by their
// bits (negative ones flipped), then NA, then NaN.
inline uint64_t rank(double v)
{
    if (nan(v))
        return isNA(v) ? 0xfff0000000000001ULL : 0xfff0000000000002ULL;
    v += 0.0;
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u >> 63 ? ~u : u | ((uint64_t) 1 << 63);
}
inline uint64_t rank(int v) { return (uint32_t) v ^ 0x80000000U; }
inline uint64_t rank(SEXP s) { return (uint64_t) (uintptr_t) s; }
inline int order(SEXP a, SEXP b) { return ((uintptr_t) a > (uintptr_t) b) - ((uintptr_t) a < (uintptr_t) b); }

uint64_t splitMix(uint64_t *s)
{
    uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The key: drawn when the library is loaded, from the clocks, the process
// id and where the loader put the library and the stack; R's random number
// generator is not touched. BROLVANE_ROW_KEY=0 in the environment at load
// makes it zero, so that benchmarks and tests can build rows that collide;
// nothing else reads it. A scan flooded by collisions under it tries once
// more under a fresh key (the key may be known; a fresh one is not), which
// the process then leaves for its own again.
struct tKey {
    uint64_t start, end, state, value;
};
tKey rowKey;
// the key's words over fixed constants, so that the zero key still mixes
uint64_t hashStart, hashState, hashValue;
void useKey(const tKey &k)
{
    rowKey = k;
    hashStart = k.start ^ 0x243f6a8885a308d3ULL;
    hashState = k.state ^ 0x13198a2e03707344ULL;
    hashValue = k.value ^ 0xa4093822299f31d0ULL;
}
tKey drawKey(bool atLoad)
{
    static uint64_t draws = 0;
    tKey k = {0, 0, 0, 0};
    const char *fixed = atLoad ? std::getenv("BROLVANE_ROW_KEY") : NULL;
    if (fixed && std::strcmp(fixed, "0") == 0)
        return k;
    int local = 0;
    uint64_t s = (uint64_t) std::chrono::system_clock::now().time_since_epoch().count();
    s ^= splitMix(&s) ^ (uint64_t) std::chrono::steady_clock::now().time_since_epoch().count();
    s ^= splitMix(&s) ^ (rowPid() << 17);
    s ^= splitMix(&s) ^ (uint64_t) (uintptr_t) &local;
    s ^= splitMix(&s) ^ (uint64_t) (uintptr_t) &drawKey;
    // two draws in one tick of the clocks still differ
    s ^= splitMix(&s) ^ ++draws;
    k.start = splitMix(&s);
    k.end = splitMix(&s);
    k.state = splitMix(&s);
    k.value = splitMix(&s);
    return k;
}
struct tKeyAtLoad {
    tKeyAtLoad() { useKey(drawKey(true)); }
} keyAtLoad;

// The 128-bit product of a and b, its halves folded.
inline uint64_t mum(uint64_t a, uint64_t b)
{
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 tU128;
    const tU128 r = (tU128) a * b;
    return (uint64_t) r ^ (uint64_t) (r >> 64);
#else
    const uint64_t a0 = (uint32_t) a, a1 = a >> 32, b0 = (uint32_t) b, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (uint32_t) p01 + (uint32_t) p10;
    const uint64_t lo = (mid << 32) | (uint32_t) p00, hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return lo ^ hi;
#endif
}

// One column into the row's hash: both the state and the value keyed
// before they are multiplied, so that no difference between two rows'
// values passes through in a way known without the key (a multiplication
// by a constant carries a flipped top bit through unchanged).
inline uint64_t step(uint64_t h, uint64_t k) { return mum(h ^ hashState, k ^ hashValue); }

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
template <typename T>
inline void hashColumnAt(uint64_t *h, const T *c, const int *idx, int len)
{
    for (int k = 0; k < len; k++)
        h[k] = step(h[k], key(c[idx[k]]));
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
    // column j as integer codes or doubles, NULL where it is not
    const int *codes(int j) const { return ints(column(j)); }
    const double *doubles(int j) const { return dbls(column(j)); }
    static const int *ints(const int *c) { return c; }
    static const int *ints(const double *) { return NULL; }
    static const double *dbls(const int *) { return NULL; }
    static const double *dbls(const double *c) { return c; }
    // one column as its key, which finish() takes to a hash one to one
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        if (width() == 1)
            for (int k = 0; k < len; k++)
                h[k] = key(column(0)[lo + k]);
        else
            hashCols(h, 0, width(), lo, len);
    }
    void hashCols(uint64_t *h, int j0, int j1, R_xlen_t lo, int len) const
    {
        for (int j = j0; j < j1; j++)
            hashColumn(h, column(j) + lo, len);
    }
    void hashColsAt(uint64_t *h, int j0, int j1, const int *idx, int len) const
    {
        for (int j = j0; j < j1; j++)
            hashColumnAt(h, column(j), idx, len);
    }
    uint64_t rank(int j, R_xlen_t i) const { return ::rank(column(j)[i]); }
    void keys(int j, uint64_t *w, R_xlen_t lo, int len) const
    {
        const T *c = column(j) + lo;
        for (int k = 0; k < len; k++)
            w[k] = key(c[k]);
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
    const int *codes(int j) const { return col[j].kind == INT ? (const int *) col[j].at : NULL; }
    const double *doubles(int j) const { return col[j].kind == DBL ? (const double *) col[j].at : NULL; }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        if (p != 1) {
            hashCols(h, 0, p, lo, len);
            return;
        }
        switch (col[0].kind) {
        case DBL: for (int k = 0; k < len; k++) h[k] = key(((const double *) col[0].at)[lo + k]); break;
        case INT: for (int k = 0; k < len; k++) h[k] = key(((const int *) col[0].at)[lo + k]); break;
        default: for (int k = 0; k < len; k++) h[k] = key(((const SEXP *) col[0].at)[lo + k]); break;
        }
    }
    void hashCols(uint64_t *h, int j0, int j1, R_xlen_t lo, int len) const
    {
        for (int j = j0; j < j1; j++) {
            switch (col[j].kind) {
            case DBL: hashColumn(h, (const double *) col[j].at + lo, len); break;
            case INT: hashColumn(h, (const int *) col[j].at + lo, len); break;
            default: hashColumn(h, (const SEXP *) col[j].at + lo, len); break;
            }
        }
    }
    void hashColsAt(uint64_t *h, int j0, int j1, const int *idx, int len) const
    {
        for (int j = j0; j < j1; j++) {
            switch (col[j].kind) {
            case DBL: hashColumnAt(h, (const double *) col[j].at, idx, len); break;
            case INT: hashColumnAt(h, (const int *) col[j].at, idx, len); break;
            default: hashColumnAt(h, (const SEXP *) col[j].at, idx, len); break;
            }
        }
    }
    uint64_t rank(int j, R_xlen_t i) const
    {
        switch (col[j].kind) {
        case DBL: return ::rank(((const double *) col[j].at)[i]);
        case INT: return ::rank(((const int *) col[j].at)[i]);
        default: return ::rank(((const SEXP *) col[j].at)[i]);
        }
    }
    void keys(int j, uint64_t *w, R_xlen_t lo, int len) const
    {
        switch (col[j].kind) {
        case DBL: for (int k = 0; k < len; k++) w[k] = key(((const double *) col[j].at)[lo + k]); break;
        case INT: for (int k = 0; k < len; k++) w[k] = key(((const int *) col[j].at)[lo + k]); break;
        default: for (int k = 0; k < len; k++) w[k] = key(((const SEXP *) col[j].at)[lo + k]); break;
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

// Values hashed or compared between two checks for an interrupt.
const R_xlen_t interruptWork = (R_xlen_t) 1 << 22;
struct tWork {
    R_xlen_t done;
    void add(R_xlen_t values)
    {
        if ((done += values) >= interruptWork) {
            done = 0;
            R_CheckUserInterrupt();
        }
    }
};

// A block kept for the life of the process (1 MB at most), for scans small
// enough that their working memory stays in cache from one scan to the next.
// A scan that meets it taken (R code run during an allocation may scan too)
// does without.
struct tScratch {
    void *at;
    size_t size;
    bool taken;
    // The index scans' stamps: the first `stamped` bytes hold 4-byte slots
    // whose high 16 bits are below `stamp`, so that a scan with the next
    // stamp finds them all empty without clearing them. Any other use of
    // the block ends that.
    size_t stamped;
    uint32_t stamp;
    // NULL when `bytes` is beyond the block's limit, or it cannot be had
    void *take(size_t bytes)
    {
        const size_t limit = (size_t) 1 << 20;
        if (taken || bytes > limit)
            return NULL;
        if (bytes > size) {
            void *grown = std::realloc(at, limit);
            if (!grown)
                return NULL;
            at = grown;
            size = limit;
        }
        taken = true;
        stamped = 0;
        return at;
    }
    // `bytes`, whose first `slots` bytes are slots none of which carries
    // *tag, a stamp in the high half; cleared only when first taken so or
    // when the stamps run out. What follows them is not stamped.
    uint32_t *takeStamped(size_t slots, size_t bytes, uint32_t *tag)
    {
        const size_t had = stamped;
        const uint32_t last = stamp;
        uint32_t *w = (uint32_t *) take(bytes);
        if (!w)
            return NULL;
        if (had >= slots && last < 0xffff) {
            stamp = last + 1;
            stamped = slots;
        } else {
            std::memset(w, 0, slots);
            stamp = 1;
            stamped = slots;
        }
        *tag = stamp << 16;
        return w;
    }
    void release() { taken = false; }
};
tScratch scratch = {NULL, 0, false, 0, 0};

// The least table of 2^bits slots that holds `n` words at most 7/8 full.
int slotBits(R_xlen_t n, int least)
{
    int b = least;
    while (b < 40 && ((R_xlen_t) 7 << b) / 8 < n)
        b++;
    return b;
}

// An open-addressing table of nonzero 64-bit words, whose top bits give
// their home slot. Its first 64
// slots are on the stack, so a small input allocates nothing; beyond that it
// lives in one raw vector of R's, and an outgrown table is let go as soon as
// its words have moved (R's collector may take it back during the scan).
// Or, for a small scan, in the block kept for them, sized for all its rows.
struct tWords {
    uint64_t *w;
    int bits;
    uint64_t mask;
    R_xlen_t used;
    bool kept;
    int keepBits;  // > 0: moves from the stack to 2^keepBits slots kept
    PROTECT_INDEX ipx;
    uint64_t local[64];

    // protects one object until release()
    tWords() : w(local), bits(6), mask(63), used(0), kept(false), keepBits(0)
    {
        PROTECT_WITH_INDEX(R_NilValue, &ipx);
        std::memset(local, 0, sizeof local);
    }
    void release()
    {
        if (kept)
            scratch.release();
        UNPROTECT(1);
    }
    // 2^b empty slots in the block kept for small scans, if it is free and
    // large enough; the table then never grows, and R must not run (no
    // allocation, no check for an interrupt) until release().
    bool keep(int b)
    {
        const size_t bytes = sizeof(uint64_t) << b;
        uint64_t *at = b <= 6 ? NULL : (uint64_t *) scratch.take(bytes);
        if (!at)
            return false;
        std::memset(at, 0, bytes);
        moveTo(at, b);
        kept = true;
        return true;
    }
    uint64_t home(uint64_t word) const { return word >> (64 - bits); }
    // Moves the words into `to`, 2^b zeroed slots, which becomes the table.
    void moveTo(uint64_t *to, int b)
    {
        const uint64_t nmask = ((uint64_t) 1 << b) - 1;
        for (uint64_t s = 0; s <= mask; s++) {
            if (w[s] == 0)
                continue;
            uint64_t t = w[s] >> (64 - b);
            while (to[t] != 0)
                t = (t + 1) & nmask;
            to[t] = w[s];
        }
        w = to;
        bits = b;
        mask = nmask;
    }
    bool full() const { return 4 * used > 3 * (R_xlen_t) mask; }
    // the most words before full()
    R_xlen_t room() const { return kept ? R_XLEN_T_MAX : 3 * (R_xlen_t) mask / 4; }
    // Grows to hold `target` words at most 3/4 full.
    void grow(double target)
    {
        int b = bits + 1;
        while (b < 32 && 0.75 * (double) ((uint64_t) 1 << b) < target)
            b++;
        const size_t slots = (size_t) 1 << b, bytes = slots * sizeof(uint64_t);
        SEXP store = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t) bytes));
        uint64_t *nw = (uint64_t *) RAW(store);
        // probes land anywhere in a large table: TLB misses on top of
        // cache misses, unless its pages are huge
        hugePages(nw, bytes);
        std::memset(nw, 0, bytes);
        moveTo(nw, b);
        REPROTECT(store, ipx);
        UNPROTECT(1);
    }
    // After an insertion among `seen` of `n` words: sized, when full, for
    // the words to come at the rate met so far, at most eight times the
    // present ones (an early stop then allocates little); not grown when
    // all the words left would leave it at most 7/8 full.
    void afterInsert(R_xlen_t seen, R_xlen_t n)
    {
        if (kept || !full() || 8 * (used + n - seen) <= 7 * (R_xlen_t) (mask + 1))
            return;
        if (keepBits > 0 && w == local && keep(keepBits))
            return;
        double target = (double) used + (double) (n - seen) * ((double) used / (double) seen);
        if (target > 8.0 * (double) used)
            target = 8.0 * (double) used;
        grow(target);
    }
};

// Probes the scan may take, beyond one per row: a table at most 3/4 full
// needs about 2.5 on average.
const R_xlen_t probeBase = (R_xlen_t) 1 << 16, probesPerRow = 8;
const R_xlen_t OVER_BUDGET = -1;
const uint64_t HIGH = 0xffffffff00000000ULL;

// The probes of one block of rows, from..hi - 1, whose hashes h are in
// scan order: each row inserted, or found with an earlier row. Compiled
// for each kind of slot and each result, so that the loop tests neither.
template <typename Rows>
struct tHashScan {
    const Rows &rows;
    tWords &table;
    int *out;
    int n;
    bool fromLast, kept, bigMatrix;
    R_xlen_t budget, probes, done, compared;
    int groups;
    // the one key whose hash is 0, an empty slot's word, met already
    bool zeroMet;

    // 0 to go on, or the scan's result: a first repeat's index + 1, or
    // OVER_BUDGET
    template <bool Exact, int Mode>
    R_xlen_t probe(const uint64_t *h, int from, int hi)
    {
        const int len = hi - from, far = 16, near = 8;
        // the table's fields held here: stores to the table or the result
        // could otherwise be their own, and reloaded after each
        uint64_t *w = table.w, mask = table.mask;
        int shift = 64 - table.bits;
        R_xlen_t used = table.used, room = table.room();
        R_xlen_t result = 0;
        for (int k = 0; k < len; k++) {
            // a table of up to 2^12 slots stays in cache anyway
            if (k + far < len && shift < 52)
                __builtin_prefetch(w + (h[k + far] >> shift));
            if (!Exact && k + near < len && bigMatrix) {
                const uint64_t ahead = w[h[k + near] >> shift];
                if (ahead != 0 && (ahead & HIGH) == h[k + near]) {
                    const uint32_t row = (uint32_t) ahead;
                    rows.prefetch(row - 1);
                    if (Mode == GROUPS)
                        __builtin_prefetch(out + row - 1);
                }
            }
            const int i = fromLast ? hi - 1 - k : from + k;
            const uint64_t t = h[k];
            if (Exact && t == 0) {
                if (Mode == FLAGS) {
                    out[i] = zeroMet;
                } else if (zeroMet) {
                    result = (R_xlen_t) i + 1;
                    break;
                }
                zeroMet = true;
                continue;
            }
            uint64_t s = t >> shift;
            for (;;) {
                const uint64_t word = w[s];
                if (word == 0) {
                    w[s] = Exact ? t : t | (uint32_t) (i + 1);
                    if (Mode == FLAGS)
                        out[i] = 0;
                    else if (Mode == GROUPS)
                        out[i] = ++groups;
                    if (++used > room) {
                        table.used = used;
                        table.afterInsert(done + k + 1, n);
                        w = table.w;
                        mask = table.mask;
                        shift = 64 - table.bits;
                        room = table.room();
                    }
                    break;
                }
                if (Exact ? word == t
                          : (word & HIGH) == t && (compared++, rows.same((uint32_t) word - 1, i))) {
                    if (Mode == FLAGS)
                        out[i] = 1;
                    else if (Mode == GROUPS)
                        out[i] = out[(uint32_t) word - 1];
                    else
                        result = (R_xlen_t) i + 1;
                    break;
                }
                if (++probes > budget) {
                    result = OVER_BUDGET;
                    break;
                }
                s = (s + 1) & mask;
            }
            if (result != 0)
                break;
        }
        table.used = used;
        return result;
    }
};

// Rows are hashed a block at a time, column by column within the block, so
// that each column is read sequentially; a block holds at most about a
// million values. The probes are pipelined over the block: the home slot of
// the row `far` ahead is prefetched, and for the row `near` ahead, whose
// slot has arrived, the earlier row it will most likely be compared with.
// With `exact`, equal hashes are equal rows (one column, whose hash is a
// bijection of its value, or packed keys) and no group is asked for: a
// slot is the whole 64-bit hash and the earlier row is never read.
// Otherwise a slot is the hash's high 32 bits and the row index + 1 (8
// bytes either way).
// Returns the 1-based index of the first repeat for FIRST (0 if none), the
// number of groups otherwise, or OVER_BUDGET when the probes went past
// `budget` (or, for budget < 0, past the linear bound). Everything it
// allocates comes from R, so an R error or an interrupt may end it at any
// point.
template <typename Rows>
R_xlen_t hashRows(const Rows &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget,
                  bool exact)
{
    if (n == 0)
        return 0;
    const int p = rows.width();
    enum { maxBlock = 2048 };
    int block = p > 0 ? (1 << 20) / p : maxBlock;
    block = block < 1 ? 1 : block > maxBlock ? maxBlock : block;
    exact = exact && mode != GROUPS;
    tWords table;
    // R's fresh memory costs more than a small scan: one whose work needs
    // no check for an interrupt moves its table, when it outgrows the
    // stack, to the block kept for small scans, sized for all its rows
    // at most half full where the block holds that, at most 7/8 else
    int fit = slotBits(n, 6);
    if (fit < 17 && ((R_xlen_t) 1 << fit) < 2 * (R_xlen_t) n)
        fit++;
    const bool kept = (double) n * (p > 0 ? p : 1) <= (double) interruptWork;
    if (kept)
        table.keepBits = fit;
    const bool linear = budget < 0;
    // rows beyond the cache are worth fetching ahead
    tHashScan<Rows> scan = {rows, table, out, n, fromLast, kept, (double) n * p * 8 > 8e6,
                            linear ? probeBase : budget, 0, 0, 0, 0, false};
    uint64_t h[maxBlock];
    tWork work = {0};
    const int nblocks = (n + block - 1) / block;
    for (int b = 0; b < nblocks; b++) {
        const R_xlen_t lo = fromLast ? (R_xlen_t) n - (R_xlen_t) (b + 1) * block : (R_xlen_t) b * block;
        const int from = lo < 0 ? 0 : (int) lo;
        const int hi = (int) (lo + block < n ? lo + block : n), len = hi - from;
        for (int k = 0; k < len; k++)
            h[k] = hashStart;
        rows.hash(h, from, len);
        if (fromLast)
            for (int k = 0; k < len / 2; k++) {
                const uint64_t t = h[k];
                h[k] = h[len - 1 - k];
                h[len - 1 - k] = t;
            }
        // in scan order from here on
        for (int k = 0; k < len; k++)
            h[k] = exact ? finish(h[k]) : finish(h[k]) & HIGH;
        scan.compared = 0;
        const R_xlen_t r = exact ? (mode == FLAGS ? scan.template probe<true, FLAGS>(h, from, hi)
                                                  : scan.template probe<true, FIRST>(h, from, hi))
                         : mode == FLAGS ? scan.template probe<false, FLAGS>(h, from, hi)
                         : mode == GROUPS ? scan.template probe<false, GROUPS>(h, from, hi)
                                          : scan.template probe<false, FIRST>(h, from, hi);
        if (r != 0) {
            table.release();
            return r;
        }
        scan.done += len;
        if (linear)
            scan.budget = probeBase + probesPerRow * scan.done;
        if (!kept)
            work.add(((R_xlen_t) len + scan.compared) * (p > 0 ? p : 1));
    }
    table.release();
    return mode == FIRST ? 0 : scan.groups;
}

// The place of a key among 2^(64 - shift): the top bits of the key times
// an odd keyed multiplier, one multiplication. For two given keys the
// chance that they share a place is at most twice that of chance, whatever
// they are, as long as the key is not known.
inline uint64_t place(uint64_t u, int shift) { return ((u ^ hashValue) * (hashState | 1)) >> shift; }

// One column of few rows: an open-addressing table of row indices + 1,
// 4 bytes a slot, each probe comparing the column's values. The column and
// the table both stay in cache, so reading an earlier row costs less than
// a larger slot that holds its hash; the hash is one multiplication. The
// table, sized for all the rows at most half full, is in the block
// kept for small scans, its slots stamped by the scan that filled them so
// that no scan clears it (or memory from R, cleared, when the block is
// taken). Too few rows to need a check for an interrupt.
const int indexRowsMax = 1 << 15;

// Rows in scan order until the end, a repeat for FIRST (its index + 1),
// or the budget spent (OVER_BUDGET). A slot is empty unless its high half
// is `tag`; its low half is a distinct value's number, 1, 2, ... as met,
// its key kept in `vals`, so that a probe compares two words; a row's
// group is the number itself. One pass: the table is small enough for the
// cache, and fetching homes a block ahead cost more instructions than it
// saved.
template <typename T, int Mode, bool Last>
R_xlen_t indexSpan(const T *c, int n, int *out, uint32_t *w, uint64_t *vals, int bits, uint32_t tag,
                   R_xlen_t budget)
{
    const uint64_t mask = ((uint64_t) 1 << bits) - 1, value = hashValue, mult = hashState | 1;
    const int shift = 64 - bits;
    // a table of few rows has less budget than a large one (the sort it
    // falls back on is short too); the budget of the whole scan from the
    // start, which bounds it as well as a budget by rows scanned
    R_xlen_t slack = budget < 0 ? probeBase / 8 + probesPerRow * (R_xlen_t) n : budget;
    uint32_t groups = 0;
    for (int k = 0; k < n; k++) {
        const int i = Last ? n - 1 - k : k;
        const uint64_t v = key(c[i]);
        uint64_t s = ((v ^ value) * mult) >> shift;
        for (;;) {
            const uint32_t slot = w[s];
            if ((slot & 0xffff0000U) != tag) {
                vals[groups++] = v;
                w[s] = tag | groups;
                if (Mode == FLAGS)
                    out[i] = 0;
                else if (Mode == GROUPS)
                    out[i] = (int) groups;
                break;
            }
            const uint32_t g = slot & 0xffffU;
            if (vals[g - 1] == v) {
                if (Mode == FLAGS)
                    out[i] = 1;
                else if (Mode == GROUPS)
                    out[i] = (int) g;
                else
                    return (R_xlen_t) i + 1;
                break;
            }
            if (--slack < 0)
                return OVER_BUDGET;
            s = (s + 1) & mask;
        }
    }
    return Mode == GROUPS ? (R_xlen_t) groups : 0;
}

// An index table for n rows: 2^bits 4-byte slots, at least twice n, none
// stamped with tag, then `words` 64-bit words for the distinct keys. In the
// block kept for small scans (kept: release it after), or from R, cleared.
struct tIndexTable {
    uint32_t *w;
    uint64_t *vals;
    int bits;
    uint32_t tag;
    bool kept;
    tIndexTable(int n, size_t words)
    {
        bits = 8;
        while (bits < 17 && ((R_xlen_t) 1 << bits) < 2 * (R_xlen_t) n)
            bits++;
        const size_t slots = sizeof(uint32_t) << bits, bytes = slots + words * sizeof(uint64_t);
        w = scratch.takeStamped(slots, bytes, &tag);
        kept = w != NULL;
        if (!kept) {
            w = (uint32_t *) R_alloc(bytes, 1);
            std::memset(w, 0, slots);
            tag = 1U << 16;
        }
        vals = (uint64_t *) ((char *) w + slots);
    }
    void release()
    {
        if (kept)
            scratch.release();
    }
};

template <typename T, int Mode, bool Last>
R_xlen_t indexScan(const T *c, int n, int *out, R_xlen_t budget)
{
    if (n == 0)
        return 0;
    tIndexTable t(n, (size_t) n);
    const R_xlen_t r = indexSpan<T, Mode, Last>(c, n, out, t.w, t.vals, t.bits, t.tag, budget);
    t.release();
    return r;
}

template <typename T>
R_xlen_t indexRows(const T *c, int n, bool fromLast, int mode, int *out, R_xlen_t budget)
{
    if (fromLast)
        return mode == FLAGS ? indexScan<T, FLAGS, true>(c, n, out, budget)
             : mode == GROUPS ? indexScan<T, GROUPS, true>(c, n, out, budget)
                              : indexScan<T, FIRST, true>(c, n, out, budget);
    return mode == FLAGS ? indexScan<T, FLAGS, false>(c, n, out, budget)
         : mode == GROUPS ? indexScan<T, GROUPS, false>(c, n, out, budget)
                          : indexScan<T, FIRST, false>(c, n, out, budget);
}

// Not a single column of rows few enough for the index table
const R_xlen_t NOT_TRIED = -2;
// The leading column alone through the index table
template <typename T>
R_xlen_t indexLead(const tMatrixRows<T> &rows, int n, bool fromLast, int mode, int *out,
                   R_xlen_t budget)
{
    return indexRows(rows.column(0), n, fromLast, mode, out, budget);
}
R_xlen_t indexLead(const tFrameRows &rows, int n, bool fromLast, int mode, int *out,
                   R_xlen_t budget)
{
    switch (rows.col[0].kind) {
    case DBL: return indexRows((const double *) rows.col[0].at, n, fromLast, mode, out, budget);
    case INT: return indexRows((const int *) rows.col[0].at, n, fromLast, mode, out, budget);
    default: return indexRows((const SEXP *) rows.col[0].at, n, fromLast, mode, out, budget);
    }
}
template <typename Rows>
R_xlen_t indexColumn(const Rows &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget)
{
    // (a slot's 16 bits number the values of at most indexRowsMax rows)
    return rows.width() == 1 && n <= indexRowsMax ? indexLead(rows, n, fromLast, mode, out, budget)
                                                  : NOT_TRIED;
}

// Rows of the subset idx (in scan order) whose hashes over all columns are
// hc, scanned forwards as rows 0, 1, ...
template <typename Rows>
struct tCandidates {
    const Rows &rows;
    const int *idx;
    const uint64_t *hc;
    int width() const { return rows.width(); }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        std::memcpy(h, hc + lo, (size_t) len * sizeof(uint64_t));
    }
    bool same(R_xlen_t a, R_xlen_t b) const { return rows.same(idx[a], idx[b]); }
    void prefetch(R_xlen_t row) const { rows.prefetch(idx[row]); }
};

// A word for the count of a hash: its low two bits 1 (met once) or 2 (more).
inline uint64_t countWord(uint64_t h) { return (finish(h) & ~(uint64_t) 3) | 1; }

// Counts hash `word` (from countWord) in `table`; returns how the number
// of hashes met once changes.
inline int count(tWords &table, uint64_t word, R_xlen_t seen, R_xlen_t n)
{
    uint64_t s = table.home(word);
    for (;;) {
        const uint64_t v = table.w[s];
        if (v == 0) {
            table.w[s] = word;
            table.used++;
            table.afterInsert(seen, n);
            return 1;
        }
        if ((v | 3) == (word | 3)) {
            table.w[s] = (v & ~(uint64_t) 3) | 2;
            return (v & 3) == 1 ? -1 : 0;
        }
        s = (s + 1) & table.mask;
    }
}

inline bool shared(const tWords &table, uint64_t word)
{
    uint64_t s = table.home(word);
    for (;;) {
        const uint64_t v = table.w[s];
        if ((v | 3) == (word | 3))
            return (v & 3) == 2;
        s = (s + 1) & table.mask;
    }
}

// Wide rows, column by column: the rows are hashed on a few leading
// columns, and only those whose hash another row shares go on, hashed on
// more columns; a row alone with its hash is distinct. Those left when all
// columns are hashed are resolved by hashRows, their rows compared in full.
// Few rows are set apart first by their leading column's values, numbered
// exactly by the index table: where all differ, those numbers answer.
template <typename Rows>
R_xlen_t refineRows(const Rows &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget,
                    bool handBack = false)
{
    if (n == 0)
        return 0;
    const int p = rows.width();
    enum { maxBlock = 2048 };
    uint64_t h[maxBlock];
    tWork work = {0};
    if (p == 0)
        return hashRows(rows, n, fromLast, mode, out, budget, false);
    int c = 1;
    const int half = n / 2;
    int m = 0, *idx;
    if (mode != FIRST && n <= indexRowsMax) {
        // Few rows: the leading column's values numbered exactly by the
        // index table, in `out`. A row alone with its value is distinct,
        // and where all are, the numbers are the groups.
        const R_xlen_t g = indexLead(rows, n, fromLast, GROUPS, out, budget);
        if (g == OVER_BUDGET)
            return g;
        if (g == n) {
            if (mode == FLAGS)
                std::memset(out, 0, (size_t) n * sizeof(int));
            return mode == GROUPS ? n : 0;
        }
        int *size = (int *) R_alloc((size_t) g + 1, sizeof(int));
        std::memset(size, 0, ((size_t) g + 1) * sizeof(int));
        for (int i = 0; i < n; i++)
            size[out[i]]++;
        // counted first, so that only the rows that go on are held
        for (int i = 0; i < n; i++)
            m += size[out[i]] > 1;
        if (m > half)
            return handBack ? NOT_TRIED : hashRows(rows, n, fromLast, mode, out, budget, false);
        idx = (int *) R_alloc((size_t) m, sizeof(int));
        for (int k = 0, q = 0; k < n; k++) {
            const int i = fromLast ? n - 1 - k : k;
            if (size[out[i]] > 1)
                idx[q++] = i;
        }
    } else {
        const int nblocks = (n + maxBlock - 1) / maxBlock;
        // Two passes over the leading column. The first marks each row's place
        // in a bitmap and, when it is marked already, the place's eighth in a
        // second bitmap of one bit for eight places: no probes, no earlier row
        // read, and bitmaps that stay in cache, the second in the nearest. A
        // place is the top bits of the key times an odd keyed multiplier: one
        // multiplication, and a row that goes on when it need not costs only
        // time. A row whose eighth is unmarked in the second bitmap is alone
        // with its value; the second pass keeps the rest, in scan order (all
        // that share their value, and some that share only their place or its
        // eighth).
        // 32 places a row where the block kept for small scans holds them (few
        // rows share a place, and few go on), 8 beyond
        const uint64_t perRow = n <= (1 << 16) ? 32 : 8;
        int bits = 9;
        while (bits < 32 && ((uint64_t) 1 << bits) < perRow * (uint64_t) n)
            bits++;
        const size_t words = (size_t) 1 << (bits - 6), shared8 = words / 8;
        // idx: at most half the rows kept, and a block more before that is seen
        const size_t need = (words + shared8) * sizeof(uint64_t) + (size_t) n * sizeof(uint32_t) +
                            ((size_t) (half + maxBlock < n ? half + maxBlock : n) + 1) * sizeof(int);
        // R frees what R_alloc gives only at a collection, so that each scan
        // would write memory no longer in cache: a small one uses the block kept
        // for them, checking for no interrupt while it does.
        uint64_t *marks = (uint64_t *) scratch.take(need);
        const bool small = marks != NULL;
        if (!small)
            marks = (uint64_t *) R_alloc(need, 1);
        uint64_t *again = marks + words;
        uint32_t *places = (uint32_t *) (again + shared8);
        idx = (int *) (places + n);
        std::memset(marks, 0, (words + shared8) * sizeof(uint64_t));
        const int shift = 64 - bits;
        auto mark = [&](uint64_t u, int i) {
            const uint32_t at = (uint32_t) place(u, shift);
            const uint64_t bit = (uint64_t) 1 << (at & 63);
            uint64_t &word = marks[at >> 6];
            if (word & bit)
                again[at >> 9] |= (uint64_t) 1 << ((at >> 3) & 63);
            word |= bit;
            places[i] = at;
        };
        // doubles read in place, other columns through their keys
        const double *d = rows.doubles(0);
        if (d && small) {
            for (int i = 0; i < n; i++)
                mark(key(d[i]), i);
        } else {
            for (int b = 0; b < nblocks; b++) {
                const int from = b * maxBlock, len = n - from < maxBlock ? n - from : maxBlock;
                if (d) {
                    for (int i = from; i < from + len; i++)
                        mark(key(d[i]), i);
                } else {
                    rows.keys(0, h, from, len);
                    for (int k = 0; k < len; k++)
                        mark(h[k], from + k);
                }
                if (!small)
                    work.add(len);
            }
        }
        // a block at a time, each a loop of no other test
        for (int b = 0; b < nblocks && m <= half; b++) {
            const int k0 = b * maxBlock, len = n - k0 < maxBlock ? n - k0 : maxBlock;
            if (fromLast) {
                for (int i = n - 1 - k0; i > n - 1 - k0 - len; i--) {
                    const uint32_t at = places[i];
                    idx[m] = i;
                    m += again[at >> 9] >> ((at >> 3) & 63) & 1;
                }
            } else {
                for (int i = k0; i < k0 + len; i++) {
                    const uint32_t at = places[i];
                    idx[m] = i;
                    m += again[at >> 9] >> ((at >> 3) & 63) & 1;
                }
            }
            if (!small)
                work.add(len);
        }
        if (small) {
            // still taken while R allocates
            int *kept = (int *) R_alloc((size_t) (m <= half ? m : 0) + 1, sizeof(int));
            if (m <= half)
                std::memcpy(kept, idx, (size_t) m * sizeof(int));
            idx = kept;
            scratch.release();
        }
    }
    // most rows share their place: all columns for all rows, or back to
    // the caller's choice
    if (m > half)
        return handBack ? NOT_TRIED : hashRows(rows, n, fromLast, mode, out, budget, false);
    uint64_t *hc = (uint64_t *) R_alloc((size_t) m + 1, sizeof(uint64_t));
    for (int k = 0; k < m; k++)
        hc[k] = hashStart;
    if (m > 0)
        rows.hashColsAt(hc, 0, c, idx, m);
    // Rows whose hash another row shares go on, with more columns: four
    // times as many each round, or all the rest once a round sets few rows
    // apart. The first round counts the leading column's hashes, which
    // alone set apart rows that shared only a place.
    const int group = (1 << 20) / maxBlock;
    auto extend = [&](int j0, int j1) {
        for (int k0 = 0; k0 < m; k0 += maxBlock) {
            const int len = m - k0 < maxBlock ? m - k0 : maxBlock;
            for (int a = j0; a < j1; a += group) {
                const int z = a + group < j1 ? a + group : j1;
                rows.hashColsAt(hc + k0, a, z, idx + k0, len);
                work.add((R_xlen_t) len * (z - a));
            }
        }
    };
    while (m > 0 && c < p) {
        const int before = m;
        tWords table;
        // at most half full: short probes
        if (m > 32)
            table.grow(1.5 * m);
        for (int k = 0; k < m; k++)
            count(table, countWord(hc[k]), k + 1, m);
        int kept = 0;
        for (int k = 0; k < m; k++)
            if (shared(table, countWord(hc[k]))) {
                idx[kept] = idx[k];
                hc[kept++] = hc[k];
            }
        table.release();
        m = kept;
        work.add(2 * (R_xlen_t) before);
        if (m == 0)
            break;
        const int next = 2 * m > before || c * 4 >= p ? p : c * 4;
        extend(c, next);
        c = next;
    }
    if (mode == FLAGS)
        for (int i = 0; i < n; i++)
            out[i] = 0;
    if (m == 0) {
        // every row its own group: a loop of no test, which the compiler
        // vectorises
        if (mode == GROUPS && fromLast)
            for (int k = 0; k < n; k++)
                out[k] = n - k;
        else if (mode == GROUPS)
            for (int k = 0; k < n; k++)
                out[k] = k + 1;
        return mode == FIRST ? 0 : n;
    }
    tCandidates<Rows> cand = {rows, idx, hc};
    int *sub = mode == FIRST ? NULL : (int *) R_alloc((size_t) m, sizeof(int));
    const R_xlen_t r = hashRows(cand, m, false, mode, sub, budget, false);
    if (r == OVER_BUDGET)
        return r;
    if (mode == FIRST)
        return r == 0 ? 0 : (R_xlen_t) idx[r - 1] + 1;
    if (mode == FLAGS) {
        for (int k = 0; k < m; k++)
            out[idx[k]] = sub[k];
        return 0;
    }
    // the candidates' groups among the rest, numbered as met
    int *number = (int *) R_alloc((size_t) r + 1, sizeof(int));
    int groups = 0, q = 0, met = 0;
    for (int k = 0; k < n; k++) {
        const int i = fromLast ? n - 1 - k : k;
        if (q < m && idx[q] == i) {
            const int g = sub[q++];
            if (g > met) {
                met = g;
                number[g] = ++groups;
            }
            out[i] = number[g];
        } else {
            out[i] = ++groups;
        }
    }
    return groups;
}

// Columns of integers (or of doubles that are all whole numbers, NA or
// NaN) whose value ranges (NA and NaN one value more each) fit 64 bits
// together, as one exact key for each row: the columns that vary, each with
// its least value and its place value. Columns that never vary add nothing.
struct tPack {
    const int *col;
    const double *dcol;
    int64_t least;
    uint64_t place, naCode, nanCode;
    // doubles all whole numbers of int's range
    bool small;
};

// a whole number that converts to int64_t exactly, -0 as 0
inline bool whole(double v) { return v > -4e18 && v < 4e18 && v == (double) (int64_t) v; }
inline uint64_t code(const tPack &k, R_xlen_t i)
{
    if (k.col)
        return k.col[i] == NA_INTEGER ? k.naCode : (uint64_t) ((int64_t) k.col[i] - k.least);
    const double v = k.dcol[i];
    return nan(v) ? (isNA(v) ? k.naCode : k.nanCode) : (uint64_t) ((int64_t) v - k.least);
}
struct tPacked {
    tPack pk[64];
    int q, p;
    uint64_t space;  // number of keys
    int width() const { return p; }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        for (int k = 0; k < len; k++)
            h[k] = 0;
        for (int j = 0; j < q; j++) {
            const int64_t least = pk[j].least;
            const uint64_t place = pk[j].place, na = pk[j].naCode;
            if (pk[j].col) {
                const int *c = pk[j].col + lo;
                for (int k = 0; k < len; k++)
                    h[k] += (c[k] == NA_INTEGER ? na : (uint64_t) ((int64_t) c[k] - least)) * place;
            } else {
                for (int k = 0; k < len; k++)
                    h[k] += code(pk[j], lo + k) * place;
            }
        }
    }
    // The keys as 32-bit words, for space <= 2^32: (c - least) * place
    // taken as c * place + (-least * place), exact modulo 2^32, four at a
    // time where the compiler has vectors.
    void keys32(uint32_t *h, R_xlen_t lo, int len) const
    {
        for (int k = 0; k < len; k++)
            h[k] = 0;
        for (int j = 0; j < q; j++) {
            const uint32_t place = (uint32_t) pk[j].place, na = (uint32_t) pk[j].naCode * place,
                           base = (uint32_t) -(uint64_t) pk[j].least * place;
            if (!pk[j].col) {
                const double *d = pk[j].dcol + lo;
                if (pk[j].small)
                    for (int k = 0; k < len; k++)
                        h[k] += (uint32_t) (int) d[k] * place + base;
                else
                    for (int k = 0; k < len; k++)
                        h[k] += (uint32_t) code(pk[j], lo + k) * place;
                continue;
            }
            const int *c = pk[j].col + lo;
            int k = 0;
#if defined(__GNUC__)
            typedef uint32_t tU4 __attribute__((vector_size(16)));
            const tU4 P = tU4{} + place, B = tU4{} + base, N = tU4{} + na,
                      NA = tU4{} + (uint32_t) NA_INTEGER;
            // the leading column: no product (vectors of 32-bit products
            // are slow without SSE4.1)
            if (place == 1)
                for (; k + 4 <= len; k += 4) {
                    tU4 v, t;
                    std::memcpy(&v, c + k, sizeof v);
                    std::memcpy(&t, h + k, sizeof t);
                    const tU4 isNa = (tU4) (v == NA);
                    t += ((v + B) & ~isNa) | (N & isNa);
                    std::memcpy(h + k, &t, sizeof t);
                }
            for (; k + 4 <= len; k += 4) {
                tU4 v, t;
                std::memcpy(&v, c + k, sizeof v);
                std::memcpy(&t, h + k, sizeof t);
                const tU4 isNa = (tU4) (v == NA);
                t += ((v * P + B) & ~isNa) | (N & isNa);
                std::memcpy(h + k, &t, sizeof t);
            }
#endif
            for (; k < len; k++)
                h[k] += c[k] == NA_INTEGER ? na : (uint32_t) c[k] * place + base;
        }
    }
    bool same(R_xlen_t a, R_xlen_t b) const
    {
        for (int j = 0; j < q; j++)
            if (code(pk[j], a) != code(pk[j], b))
                return false;
        return true;
    }
    void prefetch(R_xlen_t row) const
    {
        for (int j = 0; j < q && j < 4; j++)
            __builtin_prefetch(pk[j].col ? (const void *) (pk[j].col + row) : (const void *) (pk[j].dcol + row));
    }
};

// The least and most of the values of c other than NA, and whether NA is
// among them: in vector registers of four where the compiler has them (R's
// -O2 vectorises no such loop by itself), two registers at a time.
#if defined(__GNUC__)
typedef int tInts4 __attribute__((vector_size(16)));
#endif
void intRange(const int *c, int n, int *least, int *most, int *na)
{
    int lo = INT_MAX, hi = INT_MIN, nas = 0, i = 0;
#if defined(__GNUC__)
    if (n >= 32) {
        const tInts4 NA = tInts4{} + NA_INTEGER, MAX = tInts4{} + INT_MAX;
        tInts4 lo0 = MAX, lo1 = MAX, hi0 = tInts4{} + INT_MIN, hi1 = hi0, na0 = tInts4{}, na1 = na0;
        for (; i + 8 <= n; i += 8) {
            tInts4 v0, v1;
            std::memcpy(&v0, c + i, sizeof v0);
            std::memcpy(&v1, c + i + 4, sizeof v1);
            const tInts4 a0 = v0 == NA, a1 = v1 == NA;
            na0 |= a0;
            na1 |= a1;
            const tInts4 w0 = (v0 & ~a0) | (MAX & a0), w1 = (v1 & ~a1) | (MAX & a1);
            tInts4 m0 = w0 < lo0, m1 = w1 < lo1;
            lo0 = (w0 & m0) | (lo0 & ~m0);
            lo1 = (w1 & m1) | (lo1 & ~m1);
            m0 = v0 > hi0;
            m1 = v1 > hi1;
            hi0 = (v0 & m0) | (hi0 & ~m0);
            hi1 = (v1 & m1) | (hi1 & ~m1);
        }
        for (int k = 0; k < 4; k++) {
            lo = lo0[k] < lo ? lo0[k] : lo;
            lo = lo1[k] < lo ? lo1[k] : lo;
            hi = hi0[k] > hi ? hi0[k] : hi;
            hi = hi1[k] > hi ? hi1[k] : hi;
            nas |= (na0[k] | na1[k]) != 0;
        }
    }
#endif
    for (; i < n; i++) {
        const int v = c[i], w = v == NA_INTEGER ? INT_MAX : v;
        nas |= v == NA_INTEGER;
        lo = w < lo ? w : lo;
        hi = v > hi ? v : hi;
    }
    *least = lo;
    *most = hi;
    *na = nas;
}

// Whether d[0, len) are all whole numbers of int's range (no NA or NaN; -0
// as 0), widening [*lo, *hi] to hold them: two at a time in vector
// registers, four chains, one test at the end. A value is whole when adding
// and taking away 1.5 * 2^52 leaves it as it is (exact below 2^51, and NaN
// never); the range is checked once, on the least and the most.
bool wholeSpan(const double *d, int len, double *lo, double *hi)
{
    const double bound = 2147483647.0, M = 6755399441055744.0;
    double l = *lo, h = *hi;
    int i = 0;
    bool bad = false;
#if defined(__GNUC__)
    typedef double tD2 __attribute__((vector_size(16)));
    typedef int64_t tL2 __attribute__((vector_size(16)));
    tD2 l0 = tD2{} + l, l1 = l0, h0 = tD2{} + h, h1 = h0;
    tL2 b0 = tL2{}, b1 = tL2{};
    for (; i + 4 <= len; i += 4) {
        tD2 a, c;
        std::memcpy(&a, d + i, sizeof a);
        std::memcpy(&c, d + i + 2, sizeof c);
        b0 |= (a + M) - M != a;
        b1 |= (c + M) - M != c;
        l0 = a < l0 ? a : l0;
        l1 = c < l1 ? c : l1;
        h0 = a > h0 ? a : h0;
        h1 = c > h1 ? c : h1;
    }
    b0 |= b1;
    bad = (b0[0] | b0[1]) != 0;
    for (int k = 0; k < 2; k++) {
        l = l0[k] < l ? l0[k] : l;
        l = l1[k] < l ? l1[k] : l;
        h = h0[k] > h ? h0[k] : h;
        h = h1[k] > h ? h1[k] : h;
    }
#endif
    for (; i < len; i++) {
        const double v = d[i];
        bad = bad || (v + M) - M != v;
        l = v < l ? v : l;
        h = v > h ? v : h;
    }
    if (bad || !(l >= -bound && h <= bound))
        return false;
    *lo = l;
    *hi = h;
    return true;
}

// Whether all of d are whole numbers of int's range, and their least and
// most: a block at a time, so that a column of other numbers is given up
// soon. The exact loop decides whenever this one finds otherwise.
bool smallWhole(const double *d, int n, int64_t *least, int64_t *most)
{
    if (n < 8)
        return false;
    double l = 2147483647.0, h = -2147483647.0;
    // a short first block: most columns of other numbers show it at once
    for (int i = 0, len = 64; i < n; i += len, len = 2048)
        if (!wholeSpan(d + i, n - i < len ? n - i : len, &l, &h))
            return false;
    *least = (int64_t) l;
    *most = (int64_t) h;
    return true;
}

// Packs the columns of `rows` if all are integer codes and fit; a
// wider input is not tried (more than 64 columns would have to be
// constant).
template <typename Rows>
bool packRows(const Rows &rows, int n, tPacked *packed)
{
    const int p = rows.width();
    packed->q = 0;
    packed->p = p;
    packed->space = 1;
    if (p > 128)
        return false;
    for (int j = 0; j < p; j++)
        if (rows.codes(j) == NULL && rows.doubles(j) == NULL)
            return false;
    tWork work = {0};
    for (int j = 0; j < p; j++) {
        const int *c = rows.codes(j);
        const double *d = rows.doubles(j);
        int64_t least = INT64_MAX, most = INT64_MIN;
        bool na = false, nans = false, small = false;
        if (c) {
            // without branches, so that the loop is vectorised (NA is
            // INT_MIN: never the most unless all are NA)
            int lo = INT_MAX, hi = INT_MIN;
            int nas = 0;
            intRange(c, n, &lo, &hi, &nas);
            na = nas != 0;
            if (hi != INT_MIN) {
                least = lo;
                most = hi;
            }
        } else if (!(small = smallWhole(d, n, &least, &most))) {
            for (int i = 0; i < n; i++) {
                const double v = d[i];
                if (nan(v)) {
                    if (isNA(v))
                        na = true;
                    else
                        nans = true;
                } else if (whole(v)) {
                    const int64_t w = (int64_t) v;
                    least = w < least ? w : least;
                    most = w > most ? w : most;
                } else {
                    return false;
                }
            }
        }
        work.add(n);
        if (least <= most && (uint64_t) (most - least) >= ((uint64_t) 1 << 62))
            return false;
        const uint64_t values = least > most ? 0 : (uint64_t) (most - least) + 1;
        const uint64_t span = values + na + nans;
        if (span <= 1)
            continue;
        if (packed->q == 64 || packed->space > UINT64_MAX / span)
            return false;
        tPack &k = packed->pk[packed->q++];
        k.col = c;
        k.dcol = c ? NULL : d;
        k.least = least;
        k.place = packed->space;
        k.naCode = values;
        k.nanCode = values + na;
        k.small = small;
        packed->space *= span;
    }
    return true;
}

// One block of keys, in scan order, against directRows' table: the mode
// tested once a block rather than once a row. Returns the first repeat's
// index + 1 for FIRST, 0 otherwise.
template <int Mode, bool Last, typename K>
R_xlen_t directRun(const K *key, int len, int from, int *out, int *groups, int *group,
                   unsigned char *met, uint64_t *seen)
{
    int g0 = *groups;
    for (int k = 0; k < len; k++) {
        const int at = Last ? len - 1 - k : k, i = from + at;
        const uint64_t u = key[at];
        if (Mode == GROUPS) {
            int g = group[u];
            if (g == 0)
                group[u] = g = ++g0;
            out[i] = g;
            continue;
        }
        bool repeat;
        if (met) {
            repeat = met[u];
            met[u] = 1;
        } else {
            uint64_t &word = seen[u >> 6];
            const uint64_t bit = (uint64_t) 1 << (u & 63);
            repeat = (word & bit) != 0;
            word |= bit;
        }
        if (Mode == FLAGS)
            out[i] = repeat;
        else if (repeat)
            return (R_xlen_t) i + 1;
    }
    *groups = g0;
    return 0;
}
template <bool Last, typename K>
R_xlen_t directSpan(const K *key, int len, int from, int mode, int *out, int *groups, int *group,
                    unsigned char *met, uint64_t *seen)
{
    return mode == GROUPS ? directRun<GROUPS, Last>(key, len, from, out, groups, group, met, seen)
         : mode == FLAGS ? directRun<FLAGS, Last>(key, len, from, out, groups, group, met, seen)
                         : directRun<FIRST, Last>(key, len, from, out, groups, group, met, seen);
}

// Packed keys few enough for a table with a place for each: a bit for each
// key met (flags, first repeat) or its group. No hashing, no probing. The
// keys come from `rows` a block at a time, so that a block's results may
// overwrite the keys it was given.
template <typename Keys>
R_xlen_t directRows(const Keys &rows, int n, bool fromLast, int mode, int *out)
{
    if (n == 0)
        return 0;
    const uint64_t space = rows.space;
    uint64_t *seen = NULL;
    unsigned char *met = NULL;
    int *group = NULL;
    // a byte for each key, when a bit each would save little: no chain of
    // updates of one word
    if (mode != GROUPS && space <= (uint64_t) n / 4 + 4096) {
        met = (unsigned char *) R_alloc((size_t) space, 1);
        std::memset(met, 0, (size_t) space);
    } else if (mode == GROUPS) {
        group = (int *) R_alloc((size_t) space, sizeof(int));
        std::memset(group, 0, (size_t) space * sizeof(int));
    } else {
        const size_t words = (size_t) (space + 63) / 64;
        seen = (uint64_t *) R_alloc(words, sizeof(uint64_t));
        std::memset(seen, 0, words * sizeof(uint64_t));
    }
    enum { block = 2048 };
    uint64_t h[block];
    uint32_t h32[block];
    const bool narrow = space <= ((uint64_t) 1 << 32);
    tWork work = {0};
    int groups = 0;
    const int nblocks = (n + block - 1) / block;
    for (int b = 0; b < nblocks; b++) {
        const R_xlen_t lo = fromLast ? (R_xlen_t) n - (R_xlen_t) (b + 1) * block : (R_xlen_t) b * block;
        const int from = lo < 0 ? 0 : (int) lo;
        const int hi = (int) (lo + block < n ? lo + block : n), len = hi - from;
        R_xlen_t r;
        if (narrow) {
            rows.keys32(h32, from, len);
            r = fromLast ? directSpan<true>(h32, len, from, mode, out, &groups, group, met, seen)
                         : directSpan<false>(h32, len, from, mode, out, &groups, group, met, seen);
        } else {
            rows.hash(h, from, len);
            r = fromLast ? directSpan<true>(h, len, from, mode, out, &groups, group, met, seen)
                         : directSpan<false>(h, len, from, mode, out, &groups, group, met, seen);
        }
        if (r != 0)
            return r;
        work.add((R_xlen_t) len * (rows.q > 0 ? rows.q : 1));
    }
    return mode == FIRST ? 0 : groups;
}

// Whether packed keys this many may have a place each: a bit each up to
// 16 per row (two bytes a row, half the result), a group each up to two per
// row (8 bytes a row, less than a hash table of the distinct rows beside
// their groups); for a first repeat, which may come early, at most 64 kB.
uint64_t directMost(int n, int mode)
{
    if (mode == GROUPS)
        return 2 * (uint64_t) n + 1024;
    if (mode == FLAGS)
        return 16 * (uint64_t) n + 8192;
    return (uint64_t) 1 << 19;
}
bool direct(uint64_t space, int n, int mode) { return space <= directMost(n, mode); }

// Keys already made for directRows, one 32-bit word a row, each short of
// `offset`.
struct tCodedKeys {
    const uint32_t *key;
    uint64_t space;
    int q;
    uint32_t offset;
    void keys32(uint32_t *h, R_xlen_t lo, int len) const
    {
        for (int k = 0; k < len; k++)
            h[k] = key[lo + k] + offset;
    }
    void hash(uint64_t *h, R_xlen_t lo, int len) const
    {
        for (int k = 0; k < len; k++)
            h[k] = (uint32_t) (key[lo + k] + offset);
    }
};

// Adds v * at (modulo 2^32) into key for each of d, whole numbers of int's
// range, or with Fresh stores it: v's bits are the low half of v + 1.5 *
// 2^52's. Four at a time where the compiler has vectors.
// The shuffle is in GCC from 12 only, and takes the low halves where they
// come first.
#if defined(__GNUC__) && defined(__has_builtin) && defined(__BYTE_ORDER__)
#if __has_builtin(__builtin_shufflevector) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define WHOLE_SHUFFLE 1
#endif
#endif
template <bool Fresh>
void addWhole(const double *d, int len, uint32_t at, uint32_t *key)
{
    const double M = 6755399441055744.0;
    int k = 0;
#if defined(WHOLE_SHUFFLE)
    typedef double tD2 __attribute__((vector_size(16)));
    typedef uint32_t tU4 __attribute__((vector_size(16)));
    const tU4 A = tU4{} + at;
    for (; k + 4 <= len; k += 4) {
        tD2 a, b;
        std::memcpy(&a, d + k, sizeof a);
        std::memcpy(&b, d + k + 2, sizeof b);
        a += M;
        b += M;
        tU4 t = __builtin_shufflevector((tU4) a, (tU4) b, 0, 2, 4, 6) * A;
        if (!Fresh) {
            tU4 was;
            std::memcpy(&was, key + k, sizeof was);
            t += was;
        }
        std::memcpy(key + k, &t, sizeof t);
    }
#endif
    for (; k < len; k++) {
        const double t = d[k] + M;
        uint64_t u;
        std::memcpy(&u, &t, sizeof u);
        key[k] = (Fresh ? 0 : key[k]) + (uint32_t) u * at;
    }
}
void addWhole(const double *d, int len, uint32_t at, uint32_t *key, bool fresh)
{
    if (fresh)
        addWhole<true>(d, len, at, key);
    else
        addWhole<false>(d, len, at, key);
}
// Adds v (or with `fresh` stores it) into key[0, len).
void addAll(uint32_t *key, int len, uint32_t v, bool fresh)
{
    if (fresh)
        for (int i = 0; i < len; i++)
            key[i] = v;
    else
        for (int i = 0; i < len; i++)
            key[i] += v;
}

// The fewest binary places after the point that write every one of d (each
// then k / 2^s, and k = v 2^s exactly), or most + 1 where one needs more or
// is not finite: a column of halves, quarters, ... is coded by value, as
// whole numbers are, once scaled.
int fractionBits(const double *d, int len, int most)
{
    int s = 0;
    for (int i = 0; i < len; i++) {
        const double v = d[i];
        if (!std::isfinite(v))
            return most + 1;
        if (v == 0)
            continue;
        int e;
        // v = m 2^e with 0.5 <= |m| < 1: 53 bits of m, less its trailing zeros
        uint64_t m = (uint64_t) std::ldexp(std::fabs(std::frexp(v, &e)), 53);
        int bits = 53;
        while ((m & 1) == 0) {
            m >>= 1;
            bits--;
        }
        if (bits - e > s) {
            s = bits - e;
            if (s > most)
                return most + 1;
        }
    }
    return s;
}

// Columns of few distinct values: each column coded 0, 1, ... and the
// codes packed into one exact key a row, built column by column in the
// result itself (32 bits a row), so that each column is read once, in
// order, and no earlier row is read again; the keys are then numbered by
// directRows. A column of integers or of whole numbers whose range fits is
// coded by its value; any other through a table of its distinct values, in
// cache, numbered as met. Gives up (NOT_TRIED, the result left to the
// engine that follows) as soon as the keys would outgrow directRows' table
// or 32 bits, or a column's distinct values its table; OVER_BUDGET when
// that table's probes pass the budget.
const int codedBits = 12, codesMax = 1 << (codedBits - 2);
// the most binary places of a column coded by value once scaled
const int scaleBits = 20;

// One column alone (codedRows): its values numbered as met in scan order
// are the groups, and a value met before is a repeat. A loop of its own for
// each mode and direction. Returns the number of groups for GROUPS, 0 for
// FLAGS, NOT_TRIED past `cap` values, OVER_BUDGET past the probes' budget.
template <int Mode, bool Back, typename Rows>
R_xlen_t codedAlone(const Rows &rows, int n, int *out, uint64_t *vals, uint32_t *codes, uint32_t cap,
                    R_xlen_t slack, R_xlen_t perRow, tWork &work)
{
    enum { block = 2048, slots = 1 << codedBits };
    const int shift = 64 - codedBits;
    uint64_t w[block];
    uint32_t met = 0;
    for (int done = 0, len; done < n; done += len) {
        len = n - done < block ? n - done : block;
        const int lo = Back ? n - done - len : done;
        rows.keys(0, w, lo, len);
        slack += perRow * len;
        for (int t = 0; t < len; t++) {
            const int k = Back ? len - 1 - t : t;
            const uint64_t u = w[k];
            uint64_t s = place(u, shift);
            uint32_t code;
            while ((code = codes[s]) != 0 && vals[s] != u) {
                if (--slack < 0)
                    return OVER_BUDGET;
                s = (s + 1) & (slots - 1);
            }
            if (code == 0) {
                if (met == cap)
                    return NOT_TRIED;
                vals[s] = u;
                codes[s] = code = ++met;
                out[lo + k] = Mode == GROUPS ? (int) code : 0;
            } else {
                out[lo + k] = Mode == GROUPS ? (int) code : 1;
            }
        }
        work.add(len);
    }
    return Mode == GROUPS ? (R_xlen_t) met : 0;
}

template <typename Rows>
R_xlen_t codedRows(const Rows &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget)
{
    if (n == 0)
        return 0;
    const int p = rows.width();
    uint64_t most = directMost(n, mode);
    if (most > ((uint64_t) 1 << 32))
        most = (uint64_t) 1 << 32;
    uint32_t *key = mode == FIRST ? (uint32_t *) R_alloc((size_t) n, sizeof(uint32_t)) : (uint32_t *) out;
    enum { block = 2048, slots = 1 << codedBits };
    uint64_t w[block];
    uint32_t cb[block];
    double sb[block];
    // a column's distinct values and their codes + 1 (0 empty)
    uint64_t *vals = (uint64_t *) R_alloc(slots, sizeof(uint64_t));
    uint32_t *codes = (uint32_t *) R_alloc(slots, sizeof(uint32_t));
    const bool linear = budget < 0;
    R_xlen_t slack = linear ? probeBase : budget;
    const R_xlen_t perRow = linear ? probesPerRow : 0;
    const int shift = 64 - codedBits;
    uint64_t space = 1;
    uint32_t offset = 0;
    // no key written yet: the first column to add to them stores instead,
    // and one given up leaves nothing to take away
    bool fresh = true;
    tWork work = {0};
    for (int j = 0; j < p; j++) {
        const int *c = rows.codes(j);
        const double *d = rows.doubles(j);
        const uint32_t at = (uint32_t) space;
        const uint64_t room = most / space;
        // by value: (v - least) * at as v * at + base, exact modulo 2^32
        // as the keys stay below it
        int64_t least = 0, top = -1;
        bool byValue = false, na = false;
        if (c) {
            int lo, hi, nas;
            intRange(c, n, &lo, &hi, &nas);
            na = nas != 0;
            if (hi != INT_MIN) {
                least = lo;
                top = hi;
            }
            byValue = (uint64_t) (top - least + 1) + na <= room;
        } else if (d) {
            // Whole numbers checked and added a block at a time, each read
            // from memory once; taken away again if the column is not
            // (some value not whole, or a range too wide). A column whose
            // first block is not whole but of halves, quarters, ... is
            // taken as its values times 2^s, each block scaled in `sb`.
            int done = 0;
            double l = 2147483647.0, h = -2147483647.0, scale = 1;
            auto scaled = [&](int from, int len) -> const double * {
                if (scale == 1)
                    return d + from;
                for (int k = 0; k < len; k++)
                    sb[k] = d[from + k] * scale;
                return sb;
            };
            // a leading run of one value (all of a constant column) is
            // added only once another value follows it
            bool flat = true;
            while (done < n) {
                const int len = n - done < block ? n - done : block;
                const double *v = scaled(done, len);
                if (!wholeSpan(v, len, &l, &h)) {
                    // (one column alone is coded faster as met)
                    const int s = done == 0 && p > 1 ? fractionBits(d, len, scaleBits) : 0;
                    if (s == 0 || s > scaleBits)
                        break;
                    scale = std::ldexp(1.0, s);
                    v = scaled(done, len);
                    if (!wholeSpan(v, len, &l, &h))
                        break;
                }
                if (flat && l != h) {
                    flat = false;
                    addAll(key, done, (uint32_t) (int) (d[0] * scale) * at, fresh);
                }
                if (!flat)
                    addWhole(v, len, at, key + done, fresh);
                done += len;
            }
            work.add(n);
            if (flat && done == n)
                continue;  // one value: no place in the key
            // d[0] is whole only when a block was: NaN or 3e9 has no int
            if (flat && done > 0)
                addAll(key, done, (uint32_t) (int) (d[0] * scale) * at, fresh);
            least = (int64_t) l;
            top = (int64_t) h;
            if (done == n && (uint64_t) (top - least + 1) <= room) {
                offset += (uint32_t) -(uint64_t) least * at;
                space *= (uint64_t) (top - least + 1);
                fresh = false;
                continue;
            }
            if (!fresh)
                for (int from = 0, len; from < done; from += len) {
                    len = done - from < block ? done - from : block;
                    addWhole(scaled(from, len), len, (uint32_t) -(uint64_t) at, key + from, false);
                }
            least = 0;
            top = -1;
        }
        work.add(n);
        uint64_t span;
        if (byValue) {
            span = (uint64_t) (top - least + 1) + na;
            const uint32_t base = (uint32_t) -(uint64_t) least * at,
                           naKey = (uint32_t) (top - least + 1) * at;
            if (span > 1) {
                if (fresh)
                    for (int i = 0; i < n; i++)
                        key[i] = c[i] == NA_INTEGER ? naKey : (uint32_t) c[i] * at + base;
                else
                    for (int i = 0; i < n; i++)
                        key[i] += c[i] == NA_INTEGER ? naKey : (uint32_t) c[i] * at + base;
                fresh = false;
                work.add(n);
            }
        } else {
            const uint32_t cap = room < (uint64_t) codesMax ? (uint32_t) room : (uint32_t) codesMax;
            uint32_t met = 0;
            std::memset(codes, 0, slots * sizeof(uint32_t));
            if (p == 1 && mode != FIRST)
                return mode == GROUPS
                    ? (fromLast ? codedAlone<GROUPS, true>(rows, n, out, vals, codes, cap, slack, perRow, work)
                                : codedAlone<GROUPS, false>(rows, n, out, vals, codes, cap, slack, perRow, work))
                    : (fromLast ? codedAlone<FLAGS, true>(rows, n, out, vals, codes, cap, slack, perRow, work)
                                : codedAlone<FLAGS, false>(rows, n, out, vals, codes, cap, slack, perRow, work));
            // (blocks counted by rows done: no product that passes n)
            for (int done = 0, len; done < n; done += len) {
                len = n - done < block ? n - done : block;
                rows.keys(j, w, done, len);
                slack += perRow * len;
                for (int k = 0; k < len; k++) {
                    const uint64_t u = w[k];
                    uint64_t s = place(u, shift);
                    while (codes[s] != 0 && vals[s] != u) {
                        if (--slack < 0)
                            return OVER_BUDGET;
                        s = (s + 1) & (slots - 1);
                    }
                    if (codes[s] == 0) {
                        if (met == cap)
                            return NOT_TRIED;
                        vals[s] = u;
                        codes[s] = ++met;
                    }
                    cb[k] = (codes[s] - 1) * at;
                }
                work.add(len);
                uint32_t *kk = key + done;
                if (fresh)
                    std::memcpy(kk, cb, (size_t) len * sizeof(uint32_t));
                else
                    for (int k = 0; k < len; k++)
                        kk[k] += cb[k];
            }
            fresh = false;
            span = met;
        }
        space *= span;
    }
    if (fresh)
        std::memset(key, 0, (size_t) n * sizeof(uint32_t));
    const tCodedKeys keys = {key, space, 1, offset};
    return directRows(keys, n, fromLast, mode, out);
}

// Rows of two words, each row held whole in a slot of the table, so that
// no earlier row is read again: the keys of two columns, or the packed key
// of integer columns beside the key of one other column. No word is TOP
// (-0's bits, a key of no value; a packed key below 2^63; no pointer), so
// a slot's first word stored with TOP flipped is 0 only when empty. For
// groups, a first word below 2^32 (a packed key of few places, an
// integer's key) shares its slot word with the row's group, in the high
// half (never 0), so that a repeat's group comes with its row; other groups
// are kept beside the table, a second miss for each row.
const uint64_t TOP = (uint64_t) 1 << 63, LOW = 0xffffffffULL;
inline uint64_t pairHash(uint64_t a, uint64_t b) { return finish(step(step(hashStart, a), b)); }

struct tPairTable {
    uint64_t *w;  // two words a slot
    int *g;       // for groups beside the table, the group of each slot's row; else NULL
    bool inSlot;  // groups in the first words' high halves
    int bits;
    uint64_t mask;
    R_xlen_t used;
    PROTECT_INDEX ipx;
    uint64_t local[2 * 32];
    int localGroups[32];

    // protects one object until release()
    tPairTable(bool groups, bool inSlot)
        : w(local), g(groups && !inSlot ? localGroups : NULL), inSlot(groups && inSlot), bits(5),
          mask(31), used(0)
    {
        PROTECT_WITH_INDEX(R_NilValue, &ipx);
        std::memset(local, 0, sizeof local);
    }
    void release() { UNPROTECT(1); }
    uint64_t home(uint64_t h) const { return h >> (64 - bits); }
    // a stored first word as its row's first word
    uint64_t first(uint64_t word) const { return inSlot ? word & LOW : word ^ TOP; }
    void grow(double target)
    {
        int b = bits + 1;
        while (b < 32 && 0.75 * (double) ((uint64_t) 1 << b) < target)
            b++;
        const size_t slots = (size_t) 1 << b, bytes = 2 * slots * sizeof(uint64_t);
        const size_t extra = g ? slots * sizeof(int) : 0;
        SEXP store = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t) (bytes + extra)));
        uint64_t *nw = (uint64_t *) RAW(store);
        int *ng = g ? (int *) (RAW(store) + bytes) : NULL;
        hugePages(nw, bytes);
        std::memset(nw, 0, bytes);
        const uint64_t nmask = slots - 1;
        for (uint64_t s = 0; s <= mask; s++) {
            if (w[2 * s] == 0)
                continue;
            uint64_t t = pairHash(first(w[2 * s]), w[2 * s + 1]) >> (64 - b);
            while (nw[2 * t] != 0)
                t = (t + 1) & nmask;
            nw[2 * t] = w[2 * s];
            nw[2 * t + 1] = w[2 * s + 1];
            if (g)
                ng[t] = g[s];
        }
        REPROTECT(store, ipx);
        UNPROTECT(1);
        w = nw;
        g = ng;
        bits = b;
        mask = nmask;
    }
    // as tWords::afterInsert
    void afterInsert(R_xlen_t seen, R_xlen_t n)
    {
        if (4 * used <= 3 * (R_xlen_t) mask || 8 * (used + n - seen) <= 7 * (R_xlen_t) (mask + 1))
            return;
        double target = (double) used + (double) (n - seen) * ((double) used / (double) seen);
        if (target > 8.0 * (double) used)
            target = 8.0 * (double) used;
        grow(target);
    }
};

// The two words of rows lo, ..., lo + len - 1: column j0's key or, with
// `packed`, the packed key; then column j1's key. `narrow`: the first
// below 2^32.
template <typename Rows>
struct tPairRows {
    const Rows &rows;
    const tPacked *packed;
    int j0, j1;
    bool narrow;
    void words(uint64_t *a, uint64_t *b, R_xlen_t lo, int len) const
    {
        if (packed)
            packed->hash(a, lo, len);
        else
            rows.keys(j0, a, lo, len);
        rows.keys(j1, b, lo, len);
    }
};

// Few rows of two values: as one column's index table (indexSpan), a slot
// the number of a distinct pair, the pairs kept beside in the order met, so
// that a probe compares two words in cache and no slot needs clearing; the
// home is the pair table's hash, so that its flood tests hold here too.
template <typename Rows>
R_xlen_t pairIndexRows(const tPairRows<Rows> &rows, int n, bool fromLast, int mode, int *out,
                       R_xlen_t budget)
{
    if (n == 0)
        return 0;
    tIndexTable t(n, 2 * (size_t) n);
    uint32_t *w = t.w;
    uint64_t *vals = t.vals;
    const uint32_t tag = t.tag;
    const int bits = t.bits;
    const uint64_t mask = ((uint64_t) 1 << bits) - 1;
    const int shift = 64 - bits;
    R_xlen_t slack = budget < 0 ? probeBase / 8 + probesPerRow * (R_xlen_t) n : budget;
    uint32_t groups = 0;
    enum { block = 1024 };
    uint64_t a[block], b[block];
    // OVER_BUDGET, or a first repeat's index + 1
    R_xlen_t r = 0;
    const int nblocks = (n + block - 1) / block;
    for (int bl = 0; bl < nblocks && r == 0; bl++) {
        const R_xlen_t lo = fromLast ? (R_xlen_t) n - (R_xlen_t) (bl + 1) * block : (R_xlen_t) bl * block;
        const int from = lo < 0 ? 0 : (int) lo;
        const int hi = (int) (lo + block < n ? lo + block : n), len = hi - from;
        rows.words(a, b, from, len);
        for (int k = 0; k < len; k++) {
            const int at = fromLast ? len - 1 - k : k, i = from + at;
            const uint64_t x = a[at], y = b[at];
            uint64_t s = pairHash(x, y) >> shift;
            bool found = false;
            uint32_t g = 0;
            for (;;) {
                const uint32_t slot = w[s];
                if ((slot & 0xffff0000U) != tag) {
                    vals[2 * groups] = x;
                    vals[2 * groups + 1] = y;
                    g = ++groups;
                    w[s] = tag | g;
                    break;
                }
                g = slot & 0xffffU;
                if (vals[2 * (g - 1)] == x && vals[2 * (g - 1) + 1] == y) {
                    found = true;
                    break;
                }
                if (--slack < 0)
                    break;
                s = (s + 1) & mask;
            }
            if (slack < 0) {
                r = OVER_BUDGET;
                break;
            }
            if (mode == FLAGS)
                out[i] = found;
            else if (mode == GROUPS)
                out[i] = (int) g;
            else if (found) {
                r = (R_xlen_t) i + 1;
                break;
            }
        }
    }
    t.release();
    return r != 0 ? r : mode == GROUPS ? (R_xlen_t) groups : 0;
}

// Flags, groups or the first repeat for rows of two words, by their hashes
// in one pass as hashRows, with its probe budget.
template <typename Rows>
R_xlen_t pairRows(const tPairRows<Rows> &rows, int n, bool fromLast, int mode, int *out, R_xlen_t budget)
{
    if (n == 0)
        return 0;
    enum { block = 1024 };
    const int far = 16;
    uint64_t a[block], b[block], h[block];
    const bool inSlot = rows.narrow;
    tPairTable table(mode == GROUPS, inSlot);
    int groups = 0;
    R_xlen_t probes = 0, done = 0;
    tWork work = {0};
    const bool linear = budget < 0;
    if (linear)
        budget = probeBase;
    const int nblocks = (n + block - 1) / block;
    for (int bl = 0; bl < nblocks; bl++) {
        const R_xlen_t lo = fromLast ? (R_xlen_t) n - (R_xlen_t) (bl + 1) * block : (R_xlen_t) bl * block;
        const int from = lo < 0 ? 0 : (int) lo;
        const int hi = (int) (lo + block < n ? lo + block : n), len = hi - from;
        rows.words(a, b, from, len);
        if (fromLast)
            for (int k = 0; k < len / 2; k++) {
                uint64_t t = a[k];
                a[k] = a[len - 1 - k];
                a[len - 1 - k] = t;
                t = b[k];
                b[k] = b[len - 1 - k];
                b[len - 1 - k] = t;
            }
        // in scan order from here on
        for (int k = 0; k < len; k++)
            h[k] = pairHash(a[k], b[k]);
        for (int k = 0; k < len; k++) {
            if (k + far < len && table.bits > 12) {
                __builtin_prefetch(table.w + 2 * table.home(h[k + far]));
                if (table.g)
                    __builtin_prefetch(table.g + table.home(h[k + far]));
            }
            const int i = fromLast ? hi - 1 - k : from + k;
            const uint64_t first = table.inSlot ? a[k] : a[k] ^ TOP, second = b[k];
            uint64_t s = table.home(h[k]);
            for (;;) {
                uint64_t *slot = table.w + 2 * s;
                if (slot[0] == 0) {
                    slot[0] = table.inSlot ? first | (uint64_t) (groups + 1) << 32 : first;
                    slot[1] = second;
                    if (mode == FLAGS) {
                        out[i] = 0;
                    } else if (mode == GROUPS) {
                        out[i] = ++groups;
                        if (table.g)
                            table.g[s] = groups;
                    }
                    table.used++;
                    table.afterInsert(done + k + 1, n);
                    break;
                }
                if ((table.inSlot ? (slot[0] & LOW) == first : slot[0] == first) && slot[1] == second) {
                    if (mode == FLAGS || mode == GROUPS) {
                        out[i] = mode == FLAGS ? 1 : table.inSlot ? (int) (slot[0] >> 32) : table.g[s];
                        break;
                    }
                    table.release();
                    return (R_xlen_t) i + 1;
                }
                if (++probes > budget) {
                    table.release();
                    return OVER_BUDGET;
                }
                s = (s + 1) & table.mask;
            }
        }
        done += len;
        if (linear)
            budget = probeBase + probesPerRow * done;
        work.add(2 * (R_xlen_t) len);
    }
    table.release();
    return mode == GROUPS ? groups : 0;
}

// Whether enough rows repeat an earlier one for the pair table to pay: it
// holds rows whole, so that a repeat reads no earlier row, but in twice the
// row hash's memory a distinct row. On a million rows of two doubles the
// row hash is faster while fewer than about a fifth of the rows repeat (and
// twice as fast when none do). Of k = 8 sqrt(n) rows, one drawn from each
// stretch of n / k, about 64 f pairs are equal when a fraction f of the
// rows repeat an earlier one: 11 or more, f above about 0.17.
template <typename Rows>
bool repeatsOften(const tPairRows<Rows> &rows, int n)
{
    const int k = (int) (8.0 * std::sqrt((double) n));
    int bits = 1;
    while (((R_xlen_t) 1 << bits) < 2 * (R_xlen_t) k)
        bits++;
    const uint64_t mask = ((uint64_t) 1 << bits) - 1;
    const void *vmax = vmaxget();
    // a hash (made odd, so that 0 is an empty slot) and the two words
    uint64_t *w = (uint64_t *) R_alloc((size_t) 3 << bits, sizeof(uint64_t));
    std::memset(w, 0, ((size_t) 3 << bits) * sizeof(uint64_t));
    uint64_t s = rowKey.start ^ (uint64_t) n;
    int equal = 0;
    // rows built to collide under a known key flood this table too: past
    // its budget the scan takes the row hash, whose own budget then sends
    // it to a fresh key
    R_xlen_t probes = 0;
    bool flooded = false;
    for (int t = 0; t < k && !flooded; t++) {
        // stretches of whole rows: two neighbours that shared a row could
        // both draw it, a repeat of itself
        const R_xlen_t lo = (R_xlen_t) t * n / k, hi = (R_xlen_t) (t + 1) * n / k;
        const R_xlen_t i = lo + (R_xlen_t) (splitMix(&s) % (uint64_t) (hi - lo));
        uint64_t a, b;
        rows.words(&a, &b, i, 1);
        const uint64_t h = pairHash(a, b) | 1;
        for (uint64_t at = h >> (64 - bits);; at = (at + 1) & mask) {
            uint64_t *slot = w + 3 * at;
            if (slot[0] == 0) {
                slot[0] = h;
                slot[1] = a;
                slot[2] = b;
                break;
            }
            if (slot[0] == h && slot[1] == a && slot[2] == b) {
                equal++;
                break;
            }
            if (++probes > 8 * (R_xlen_t) k) {
                flooded = true;
                break;
            }
        }
    }
    vmaxset(vmax);
    return !flooded && equal >= 11;
}

// Whether the rows are of two words: two columns, or (for a data frame)
// integer columns whose packed key is below 2^63 and one other column; an
// integer column, or a packed key below 2^32, first, and then *narrow.
bool pairable(const tMatrixRows<double> &rows, int, tPacked *packed, int *j0, int *j1, bool *narrow)
{
    packed->q = -1;
    *j0 = 0;
    *j1 = 1;
    *narrow = false;
    return rows.width() == 2;
}
bool pairable(const tMatrixRows<int> &rows, int, tPacked *packed, int *j0, int *j1, bool *narrow)
{
    packed->q = -1;
    *j0 = 0;
    *j1 = 1;
    *narrow = true;
    return rows.width() == 2;
}
bool pairable(const tFrameRows &rows, int n, tPacked *packed, int *j0, int *j1, bool *narrow)
{
    packed->q = -1;
    if (rows.p == 2) {
        *j0 = rows.col[0].kind != INT && rows.col[1].kind == INT;
        *j1 = 1 - *j0;
        *narrow = rows.col[*j0].kind == INT;
        return true;
    }
    *j0 = 0;
    *j1 = 1;
    *narrow = false;
    if (rows.p < 2 || rows.p > 129)
        return false;
    tColumn *codes = (tColumn *) R_alloc((size_t) rows.p, sizeof(tColumn));
    int q = 0, other = -1;
    for (int j = 0; j < rows.p; j++) {
        if (rows.col[j].kind == INT)
            codes[q++] = rows.col[j];
        else if (other >= 0)
            return false;
        else
            other = j;
    }
    if (other < 0)
        return false;
    tFrameRows sub = {codes, q};
    if (!packRows(sub, n, packed) || packed->space > TOP)
        return false;
    *j1 = other;
    *narrow = packed->space <= ((uint64_t) 1 << 32);
    return true;
}

// Merge sorts idx[lo, hi) by the rows (stable), tmp as scratch.
template <typename Rows>
void mergeRows(const Rows &rows, int *idx, int *tmp, int lo0, int hi0, R_xlen_t perCheck, R_xlen_t *work)
{
    const int len = hi0 - lo0;
    int *from = idx + lo0, *to = tmp + lo0;
    for (int run = 1; run < len; run *= 2) {
        for (int lo = 0; lo < len; lo += 2 * run) {
            const int mid = lo + run < len ? lo + run : len, hi = mid + run < len ? mid + run : len;
            int a = lo, b = mid, k = lo;
            while (a < mid && b < hi)
                to[k++] = rows.order(from[b], from[a]) < 0 ? from[b++] : from[a++];
            while (a < mid)
                to[k++] = from[a++];
            while (b < hi)
                to[k++] = from[b++];
            if ((*work += hi - lo) >= perCheck) {
                *work = 0;
                R_CheckUserInterrupt();
            }
        }
        int *swap = from;
        from = to;
        to = swap;
    }
    if (from != idx + lo0)
        std::memcpy(idx + lo0, from, (size_t) len * sizeof(int));
}

// Sorts idx[lo, hi) (stable) by the ranks of column j, eight passes of a
// byte each, a pass skipped where all ranks share its byte; leaves the
// sorted ranks in rk[lo, hi).
template <typename Rows>
void radixRange(const Rows &rows, int j, int *idx, int *tmp, uint64_t *rk, uint64_t *rt, int lo,
                int hi, int *counts, R_xlen_t perCheck, R_xlen_t *work)
{
    const int len = hi - lo;
    for (int k = lo; k < hi; k++)
        rk[k] = rows.rank(j, idx[k]);
    std::memset(counts, 0, 8 * 256 * sizeof(int));
    for (int k = lo; k < hi; k++)
        for (int d = 0; d < 8; d++)
            counts[256 * d + (int) ((rk[k] >> (8 * d)) & 255)]++;
    int *fi = idx + lo, *ti = tmp + lo;
    uint64_t *fr = rk + lo, *tr = rt + lo;
    for (int d = 0; d < 8; d++) {
        int *c = counts + 256 * d;
        if (c[(fr[0] >> (8 * d)) & 255] == len)
            continue;
        for (int v = 0, sum = 0; v < 256; v++) {
            const int t = c[v];
            c[v] = sum;
            sum += t;
        }
        for (int k = 0; k < len; k++) {
            const int at = c[(fr[k] >> (8 * d)) & 255]++;
            tr[at] = fr[k];
            ti[at] = fi[k];
        }
        uint64_t *sr = fr;
        fr = tr;
        tr = sr;
        int *si = fi;
        fi = ti;
        ti = si;
        if ((*work += len) >= perCheck) {
            *work = 0;
            R_CheckUserInterrupt();
        }
    }
    if (fi != idx + lo) {
        std::memcpy(idx + lo, fi, (size_t) len * sizeof(int));
        std::memcpy(rk + lo, fr, (size_t) len * sizeof(uint64_t));
    }
}

// The same answers from a sort of the rows: O(n log n) on any input. The
// row indices, in scan order, are radix sorted (stable: equal rows stay in
// scan order, the first met leading its run) by the first column's ranks,
// then each long run of equal ranks by the next column's, and so on; short
// runs are merge sorted by the rows. Rows set apart by ranks are marked, so
// that only rows of merged runs are compared again.
template <typename Rows>
R_xlen_t sortRows(const Rows &rows, int n, bool fromLast, int mode, int *out)
{
    if (n <= 0)
        return 0;
    const int p = rows.width();
    int *idx = (int *) R_alloc((size_t) n, sizeof(int));
    int *tmp = (int *) R_alloc((size_t) n, sizeof(int));
    uint64_t *rk = (uint64_t *) R_alloc((size_t) n, sizeof(uint64_t));
    uint64_t *rt = (uint64_t *) R_alloc((size_t) n, sizeof(uint64_t));
    // runs to sort by the next column, as (lo, hi): each of two rows or more
    int *runs = (int *) R_alloc((size_t) n + 2, sizeof(int));
    int *next = (int *) R_alloc((size_t) n + 2, sizeof(int));
    // 1: differs from the row before; 2: may, compare; 0: equals it
    unsigned char *split = (unsigned char *) R_alloc((size_t) n, 1);
    int *counts = (int *) R_alloc(8 * 256, sizeof(int));
    for (int k = 0; k < n; k++)
        idx[k] = fromLast ? n - 1 - k : k;
    std::memset(split, 0, (size_t) n);
    split[0] = 1;
    const R_xlen_t perCheck = interruptWork / (p > 0 ? p : 1) + 1;
    R_xlen_t work = 0;
    enum { shortRun = 64 };
    int nr = 0;
    if (n > 1 && p > 0) {
        runs[0] = 0;
        runs[1] = n;
        nr = 1;
    }
    for (int j = 0; j < p && nr > 0; j++) {
        int nn = 0;
        for (int r = 0; r < nr; r++) {
            const int lo = runs[2 * r], hi = runs[2 * r + 1];
            if (hi - lo <= shortRun) {
                mergeRows(rows, idx, tmp, lo, hi, perCheck, &work);
                for (int k = lo + 1; k < hi; k++)
                    split[k] = 2;
                continue;
            }
            radixRange(rows, j, idx, tmp, rk, rt, lo, hi, counts, perCheck, &work);
            for (int k = lo + 1, start = lo; k <= hi; k++) {
                if (k < hi && rk[k] == rk[k - 1])
                    continue;
                if (k < hi)
                    split[k] = 1;
                if (k - start > 1 && j + 1 < p) {
                    next[2 * nn] = start;
                    next[2 * nn + 1] = k;
                    nn++;
                }
                start = k;
            }
        }
        int *swap = runs;
        runs = next;
        next = swap;
        nr = nn;
    }
    // the leader of each run of equal rows: in `out` for groups, whose
    // rows are then numbered in order
    R_xlen_t firstAt = -1;
    int lead = idx[0];
    for (int k = 0; k < n; k++) {
        const int i = idx[k];
        if (k > 0 && (split[k] == 1 || (split[k] == 2 && rows.order(lead, i) != 0)))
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

// The engines: 1 the row hash, 2 packed keys hashed, 3 packed keys each with
// a place, 4 wide rows column by column, 5 rows of two words held whole, 6
// one column's row indices, 7 columns of few values coded; 0 picks from the
// data.
enum { AUTO = 0, ROW_HASH = 1, PACKED = 2, DIRECT = 3, REFINE = 4, PAIRS = 5, INDEX = 6, CODED = 7 };
// columns from which rows are set apart column by column
const int wideRows = 32;

// How a scan was answered: by the hash under the process's key, under a
// fresh key after a flood, or by the sort after a second flood.
enum { HASHED = 0, REKEYED = 1, SORTED = 2 };

// The engine the data call for (or `engine`, where the data allow it), over
// the rows: its answer, or OVER_BUDGET. *chose tells which engine.
template <typename Rows>
R_xlen_t hashScan(const Rows &rows, int n, bool fromLast, int mode, int *out, int strategy,
                  int engine, int *chose)
{
    R_xlen_t r = OVER_BUDGET;
    *chose = 0;
    tPacked packed;
    const int p = rows.width();
    int j0, j1;
    bool narrow;
    // the rows as two words, once pairable() has found them
    auto pairsOf = [&]() {
        return tPairRows<Rows>{rows, packed.q >= 0 ? &packed : NULL, j0, j1, narrow};
    };
    // columns of few values coded, for many rows but integer codes
    // alone (packed as they are); a first repeat, which may come
    // early, is left to the engines that stop there
    bool coded = engine == CODED;
    if (engine == AUTO && n > indexRowsMax && mode != FIRST)
        for (int j = 0; j < p && !coded; j++)
            coded = rows.codes(j) == NULL;
    if (coded && (r = codedRows(rows, n, fromLast, mode, out, strategy)) != NOT_TRIED) {
        *chose = CODED;
    } else if ((engine == AUTO || engine == PACKED || engine == DIRECT) && packRows(rows, n, &packed) &&
               // a column of few rows whose keys are too many for a place
               // each: the index table, which hashes them as cheaply
               !(engine == AUTO && p == 1 && n <= indexRowsMax && !direct(packed.space, n, mode))) {
        const bool d = engine == DIRECT ? packed.space <= ((uint64_t) 1 << 24)
                                        : engine == AUTO && direct(packed.space, n, mode);
        *chose = d ? DIRECT : PACKED;
        r = d ? directRows(packed, n, fromLast, mode, out)
              : hashRows(packed, n, fromLast, mode, out, strategy, true);
    } else if ((engine == INDEX || engine == AUTO) &&
               (r = indexColumn(rows, n, fromLast, mode, out, strategy)) != NOT_TRIED) {
        *chose = INDEX;
    } else if (engine == AUTO && p >= 2 && p < wideRows && n <= indexRowsMax && mode != FIRST &&
               // few rows, most of them alone with their leading value: set
               // apart by it, as wide rows are; else the engines below
               leadAlone(rows, n) &&
               (r = refineRows(rows, n, fromLast, mode, out, strategy, true)) != NOT_TRIED) {
        *chose = REFINE;
    } else if ((engine == PAIRS || (engine == AUTO && p < wideRows)) &&
               pairable(rows, n, &packed, &j0, &j1, &narrow) &&
               // many rows, most of them distinct: the row hash, unless
               // the scan may stop early
               (engine == PAIRS || mode == FIRST || n <= indexRowsMax || repeatsOften(pairsOf(), n))) {
        *chose = PAIRS;
        // (the pair table itself when asked for, as the tests of its probes do)
        r = engine == AUTO && n <= indexRowsMax ? pairIndexRows(pairsOf(), n, fromLast, mode, out, strategy)
                                                : pairRows(pairsOf(), n, fromLast, mode, out, strategy);
    } else if (engine == REFINE || (engine == AUTO && p >= wideRows)) {
        *chose = REFINE;
        r = refineRows(rows, n, fromLast, mode, out, strategy);
    } else {
        *chose = ROW_HASH;
        r = hashRows(rows, n, fromLast, mode, out, strategy, p == 1);
    }
    return r;
}

// Whether the leading column looks distinct enough for refineRows: at most
// one repeat among 4 sqrt(n) rows spread over it. Rows that share their
// leading value with about one other each give some eight repeats there;
// rows alone with it, none. A wrong guess costs time only.
template <typename Rows>
bool leadAlone(const Rows &rows, int n)
{
    enum { bits = 11 };
    const int k = (int) (4 * std::sqrt((double) n));
    if (k < 16)
        return true;
    const int stride = n / k;  // at least 1: k <= n from n = 16
    uint64_t tab[1 << bits];
    unsigned char used[1 << bits];
    std::memset(used, 0, sizeof used);
    int repeats = 0;
    // at most 4 sqrt(32768) = 724 keys in 2048 slots; probes past 8 a key
    // (keys made to collide) end the look
    int slack = 8 * k;
    for (int t = 0; t < k && repeats < 2; t++) {
        uint64_t u;
        rows.keys(0, &u, (R_xlen_t) t * stride, 1);
        uint64_t s = place(u, 64 - bits);
        while (used[s] && tab[s] != u) {
            if (--slack < 0)
                return false;
            s = (s + 1) & ((1 << bits) - 1);
        }
        if (used[s])
            repeats++;
        used[s] = 1;
        tab[s] = u;
    }
    return repeats < 2;
}

// strategy: < 0 hashes with the linear probe budget; 0 sorts; > 0 hashes
// with that fixed budget. A hash over budget tries once more under a fresh
// key, then ends in the sort. *how tells which answered, *chose which engine
// was tried.
template <typename Rows>
R_xlen_t scanRows(const Rows &rows, int n, bool fromLast, int mode, int *out, int strategy,
                  int engine, int *how, int *chose)
{
    *how = HASHED;
    *chose = 0;
    R_xlen_t r = OVER_BUDGET;
    if (strategy != 0) {
        r = hashScan(rows, n, fromLast, mode, out, strategy, engine, chose);
        if (r == OVER_BUDGET) {
            // an interrupt leaves the fresh key in place: any key answers
            // alike
            const tKey own = rowKey;
            useKey(drawKey(false));
            *how = REKEYED;
            r = hashScan(rows, n, fromLast, mode, out, strategy, engine, chose);
            useKey(own);
        }
    }
    if (r != OVER_BUDGET)
        return r;
    *how = SORTED;
    return sortRows(rows, n, fromLast, mode, out);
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
                    int strategy, int engine, int *how, int *chose)
{
    tMatrixRows<T> rows = {x, extra, n, p};
    return scanRows(rows, n, last, m, o, strategy, engine, how, chose);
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
    const SEXP *sp = STRING_PTR_RO(c);
    // a string met again is not looked at again: a column of strings
    // mostly repeats few of them, and each look reads its header
    enum { cacheBits = 8 };
    SEXP met[1 << cacheBits] = {NULL};
    auto again = [&](SEXP s) {
        SEXP &m = met[((uint64_t) (uintptr_t) s * 0x9e3779b97f4a7c15ULL) >> (64 - cacheBits)];
        if (m == s)
            return true;
        m = s;
        return false;
    };
    bool utf8 = false, latin1 = false;
    for (R_xlen_t i = 0; i < n; i++) {
        if (again(sp[i]))
            continue;
        const cetype_t e = Rf_getCharCE(sp[i]);
        utf8 = utf8 || e == CE_UTF8;
        latin1 = latin1 || e == CE_LATIN1;
    }
    bool mixed = utf8 && latin1;
    if (!mixed && (utf8 || latin1)) {
        for (SEXP &m : met)
            m = NULL;
        for (R_xlen_t i = 0; !mixed && i < n; i++) {
            SEXP s = sp[i];
            mixed = !again(s) && s != NA_STRING && Rf_getCharCE(s) == CE_NATIVE && !ascii(s);
        }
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

// A data frame's rows, read from its row names without expanding their
// compact form, and whether they are named: not by the automatic names.
void frameRows(SEXP x, int *n, bool *named)
{
    SEXP rn = R_NilValue;
    for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a))
        if (TAG(a) == R_RowNamesSymbol) {
            rn = CAR(a);
            break;
        }
    if (rn == R_NilValue) {
        // a list given the class alone: no rows, as .row_names_info() has it
        *n = 0;
        *named = false;
    } else if (TYPEOF(rn) == INTSXP && XLENGTH(rn) == 2 && INTEGER(rn)[0] == NA_INTEGER) {
        const int k = INTEGER(rn)[1];
        if (k == NA_INTEGER)
            Rf_error("'x' has invalid row names");
        *n = k < 0 ? -k : k;
        *named = k > 0;
    } else {
        if (XLENGTH(rn) > INT_MAX)
            Rf_error("'x' has too many rows");
        *n = (int) XLENGTH(rn);
        *named = *n > 0;
    }
}

} // namespace

// The values of v to read in place; an ALTREP vector that has no data
// pointer (a compact sequence, 1:n) is read into a copy of the scan's own
// instead, which REAL() or INTEGER() would leave expanded in the caller's
// object.
static SEXP inPlace(SEXP v, int *nprot)
{
    const int type = TYPEOF(v);
    if (!ALTREP(v) || DATAPTR_OR_NULL(v) != NULL ||
        (type != REALSXP && type != INTSXP && type != LGLSXP))
        return v;
    const R_xlen_t n = XLENGTH(v);
    SEXP c = PROTECT(Rf_allocVector(type, n));
    (*nprot)++;
    if (type == REALSXP)
        REAL_GET_REGION(v, 0, n, REAL(c));
    else if (type == INTSXP)
        INTEGER_GET_REGION(v, 0, n, INTEGER(c));
    else
        LOGICAL_GET_REGION(v, 0, n, LOGICAL(c));
    return c;
}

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
    int nprot = 1;
    const SEXP v = inPlace(x, &nprot);
    const SEXP e = Rf_isNull(extra) ? extra : inPlace(extra, &nprot);
    int *o = m == FIRST ? NULL : INTEGER(out);
    int how, chose;
    const R_xlen_t r = TYPEOF(x) == REALSXP
        ? scanMatrix(REAL(v), n, p, Rf_isNull(e) ? NULL : REAL(e), last, m, o, -1, AUTO,
                     &how, &chose)
        : scanMatrix(INTEGER(v), n, p, (const int *) NULL, last, m, o, -1, AUTO, &how, &chose);
    finishResult(out, m, r);
    if (m == FLAGS)
        rowNames(x, out);
    UNPROTECT(nprot);
    return out;
}

// x: a double, integer or logical matrix, or a data frame of n rows whose
// columns are doubles, integers, logicals, factors, strings, Dates or
// POSIXct times (n is not read for a matrix; NULL for a data frame reads
// its row names, and then names the flags by them unless they are the
// automatic ones); fromLast and mode as for rowScan. A matrix's flags are
// named by its row names, a data frame's not when n is given.
// strategy: NULL, or for tests an integer that picks the sort (0) or a
// fixed probe budget (> 0), perhaps followed by the engine to try (0 to 7:
// as chosen, or one of them where the data allow it); the result then tells
// by attribute "sorted" whether the sort gave it, by "rekeyed" whether a
// flood sent it to a fresh key, and with an engine given, by "engine" which
// engine was tried (0 for none).
extern "C" SEXP rowTable(SEXP x, SEXP n, SEXP fromLast, SEXP mode, SEXP strategy)
{
    checkFlags(fromLast, mode);
    int st = -1, engine = AUTO, chose;
    if (!Rf_isNull(strategy)) {
        if (TYPEOF(strategy) != INTSXP || XLENGTH(strategy) < 1 || XLENGTH(strategy) > 2 ||
            INTEGER(strategy)[0] < 0 ||
            (XLENGTH(strategy) == 2 && (INTEGER(strategy)[1] < AUTO || INTEGER(strategy)[1] > CODED)))
            Rf_error("'strategy' must be NULL or one integer at least 0, perhaps followed by an "
                     "engine from 0 to 7");
        st = INTEGER(strategy)[0];
        if (XLENGTH(strategy) == 2)
            engine = INTEGER(strategy)[1];
    }
    const int m = INTEGER(mode)[0];
    const bool last = LOGICAL(fromLast)[0];
    int how;
    SEXP out;
    int nprot = 0;
    const char *what = "'x' must be a numeric, integer or logical matrix, or a data frame";
    if (TYPEOF(x) != VECSXP) {
        const int type = TYPEOF(x);
        if ((type != REALSXP && type != INTSXP && type != LGLSXP) ||
            TYPEOF(Rf_getAttrib(x, R_DimSymbol)) != INTSXP ||
            XLENGTH(Rf_getAttrib(x, R_DimSymbol)) != 2)
            Rf_error("%s", what);
        int nr, p;
        matrixDims(x, &nr, &p);
        out = PROTECT(allocResult(m, nr));
        nprot++;
        const SEXP v = inPlace(x, &nprot);
        int *o = m == FIRST ? NULL : INTEGER(out);
        const R_xlen_t r = TYPEOF(x) == REALSXP
            ? scanMatrix(REAL(v), nr, p, (const double *) NULL, last, m, o, st, engine, &how, &chose)
            : scanMatrix(INTEGER(v), nr, p, (const int *) NULL, last, m, o, st, engine, &how, &chose);
        finishResult(out, m, r);
        if (m == FLAGS)
            rowNames(x, out);
    } else {
        if (!Rf_inherits(x, "data.frame"))
            Rf_error("%s", what);
        bool named = false;
        int nr;
        if (Rf_isNull(n)) {
            frameRows(x, &nr, &named);
        } else {
            if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] < 0)
                Rf_error("'n' must be the number of rows of 'x'");
            nr = INTEGER(n)[0];
        }
        if (XLENGTH(x) > INT_MAX)
            Rf_error("'x' has too many columns");
        const int p = (int) XLENGTH(x);
        SEXP names = Rf_getAttrib(x, R_NamesSymbol);
        tColumn *col = (tColumn *) R_alloc((size_t) p + 1, sizeof(tColumn));
        for (int j = 0; j < p; j++) {
            SEXP c = VECTOR_ELT(x, j);
            const int type = TYPEOF(c);
            // a class is looked for only where there is one: most columns
            // have none, and each look is a call
            bool ok = type == REALSXP || type == INTSXP || type == LGLSXP || type == STRSXP;
            if (ok && OBJECT(c))
                ok = (type == INTSXP && Rf_inherits(c, "factor")) ||
                     ((type == REALSXP || type == INTSXP) &&
                      (Rf_inherits(c, "Date") || Rf_inherits(c, "POSIXct")));
            // most columns have no attribute at all
            ok = ok && (ATTRIB(c) == R_NilValue || Rf_getAttrib(c, R_DimSymbol) == R_NilValue);
            if (!ok) {
                SEXP cls = Rf_getAttrib(c, R_ClassSymbol);
                const bool classed = TYPEOF(cls) == STRSXP && XLENGTH(cls) > 0;
                // a matrix column (of a type that would do) is not a vector
                const bool dims = !classed && Rf_getAttrib(c, R_DimSymbol) != R_NilValue;
                Rf_error("column %d ('%s') of 'x' is %s %s: the columns must be double, integer, "
                         "logical, factor, character, Date or POSIXct vectors", j + 1,
                         columnName(names, j), dims ? "a" : classed ? "of class" : "of type",
                         dims ? "matrix" : classed ? Rf_translateChar(STRING_ELT(cls, 0))
                                                   : Rf_type2char(type));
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
                c = inPlace(c, &nprot);
                col[j].at = type == REALSXP ? (const void *) REAL(c) : (const void *) INTEGER(c);
                col[j].kind = type == REALSXP ? DBL : INT;
            }
        }
        out = PROTECT(allocResult(m, nr));
        nprot++;
        tFrameRows rows = {col, p};
        const R_xlen_t r = scanRows(rows, nr, last, m, m == FIRST ? NULL : INTEGER(out), st, engine,
                                    &how, &chose);
        finishResult(out, m, r);
        if (m == FLAGS && named) {
            // as row.names() gives them
            SEXP rn = PROTECT(Rf_getAttrib(x, R_RowNamesSymbol));
            nprot++;
            if (TYPEOF(rn) != STRSXP) {
                rn = Rf_coerceVector(rn, STRSXP);
                PROTECT(rn);
                nprot++;
            }
            Rf_setAttrib(out, R_NamesSymbol, rn);
        }
    }
    if (!Rf_isNull(strategy)) {
        Rf_setAttrib(out, Rf_install("sorted"), Rf_ScalarLogical(how == SORTED));
        // the sort asked for (st 0) met no flood
        Rf_setAttrib(out, Rf_install("rekeyed"),
                     Rf_ScalarLogical(how == REKEYED || (how == SORTED && st != 0)));
        if (XLENGTH(strategy) == 2)
            Rf_setAttrib(out, Rf_install("engine"), Rf_ScalarInteger(chose));
    }
    UNPROTECT(nprot);
    return out;
}
