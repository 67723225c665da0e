// Duplicated rows of a numeric matrix: views of the rows go into one ordered
// set, in scan order; a row is a duplicate when an equal view is already there.
#include "brolvane.h"
#include <R_ext/Arith.h>
#include <map>

extern "C" {

// A row of a column-major matrix, read in place: element j is x[j * nrow].
struct tDoubleRowVec {
    double *x;
    int ncol;
    int nrow;
};

BROLVANE_SELF bool fncomp(tDoubleRowVec a, tDoubleRowVec b);

typedef bool (*tRowOrder)(tDoubleRowVec, tDoubleRowVec);

BROLVANE_SELF tRowOrder fn_pt = fncomp;
typedef std::map<tDoubleRowVec, int, tRowOrder> tRowSet;
BROLVANE_SELF tRowSet rowMap(fn_pt);
BROLVANE_SELF tDoubleRowVec arow;

}

// Numbers first, then NA, then other NaNs: equality as duplicated() sees it,
// and still a strict weak ordering.
static inline int nanClass(double u)
{
    return ISNAN(u) ? (R_IsNA(u) ? 1 : 2) : 0;
}

// Lexicographic, last column most significant; -0 and +0 are equal.
bool fncomp(tDoubleRowVec a, tDoubleRowVec b)
{
    const R_xlen_t stride = a.nrow;
    for (R_xlen_t j = (R_xlen_t) a.ncol - 1; j >= 0; j--) {
        double u = a.x[j * stride], v = b.x[j * stride];
        if (u < v)
            return true;
        if (u > v)
            return false;
        if (u != v) {
            int cu = nanClass(u), cv = nanClass(v);
            if (cu != cv)
                return cu < cv;
        }
    }
    return false;
}

// An interrupt caught inside R_ToplevelExec jumps no further than that
// call: the scan sees it as a return value, empties the set, then re-raises.
static void checkInterrupt(void *) { R_CheckUserInterrupt(); }

enum tScanEnd { SCANNED, NO_MEMORY, INTERRUPTED };

// Scans the rows from the first or from the last. The set is empty on return
// whatever happened, so the caller may then raise an R error or interrupt.
static tScanEnd scanRows(double *x, int nrow, int ncol, int *out, bool fromLast)
{
    if (nrow <= 0)
        return SCANNED;
    tScanEnd end = SCANNED;
    try {
        const R_xlen_t step = fromLast ? -1 : 1;
        R_xlen_t i = fromLast ? (R_xlen_t) nrow - 1 : 0;
        arow.x = x + i;
        arow.ncol = ncol;
        arow.nrow = nrow;
        for (R_xlen_t k = 0; k < nrow; k++, i += step) {
            // value_type, not make_pair: the set is searched before a node
            // is allocated, so a duplicate costs no allocation
            out[i] = !rowMap.insert(tRowSet::value_type(arow, 0)).second;
            if (k + 1 < nrow)
                arow.x += step;
            if ((k & 0xffff) == 0xffff && !R_ToplevelExec(checkInterrupt, NULL)) {
                end = INTERRUPTED;
                break;
            }
        }
    } catch (...) {
        end = NO_MEMORY;
    }
    rowMap.clear();
    return end;
}

// Declared for graphics devices; raises the interrupt that R_ToplevelExec
// took, now that no frame owns anything.
extern "C" void Rf_onintr(void);

static void scanOrFail(double *x, int nrow, int ncol, int *out, bool fromLast)
{
    switch (scanRows(x, nrow, ncol, out, fromLast)) {
    case NO_MEMORY:
        Rf_error("not enough memory to compare the rows of 'x'");
    case INTERRUPTED:
        Rf_onintr();
        Rf_error("the scan of 'x' was interrupted");
    default:
        break;
    }
}

void duplicatedRowsNumericMatrix(double *x, int *nrow, int *ncol, int *out)
{
    scanOrFail(x, *nrow, *ncol, out, false);
}

void duplicatedRowsNumericMatrixFromLast(double *x, int *nrow, int *ncol, int *out)
{
    scanOrFail(x, *nrow, *ncol, out, true);
}

SEXP dupRowNumMat(SEXP x, SEXP fromLast)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("'x' must be a double matrix");
    SEXP dims = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2)
        Rf_error("'x' must be a matrix: its 'dim' attribute must hold two integers");
    int nrow = INTEGER(dims)[0], ncol = INTEGER(dims)[1];
    if (nrow < 0 || ncol < 0 || (double) nrow * ncol != (double) XLENGTH(x))
        Rf_error("'x' has a 'dim' attribute (%d, %d) that does not match its length", nrow, ncol);
    if (TYPEOF(fromLast) != LGLSXP || XLENGTH(fromLast) < 1)
        Rf_error("'fromLast' must be a logical vector of length at least 1");

    SEXP out = PROTECT(Rf_allocVector(LGLSXP, nrow));
    // NA counts as TRUE
    scanOrFail(REAL(x), nrow, ncol, LOGICAL(out), LOGICAL(fromLast)[0] != 0);
    UNPROTECT(1);
    return out;
}
