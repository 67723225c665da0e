// The QR and the effects of a fit on covariate patterns, on every row,
// written out when first read whole; and the effects' names of any fit.
// Beyond the first p rows each row of the QR is its factor sqrt(w_i) times
// its pattern's reflector entries, and each effect follows from the row's
// working response, so a value read one at a time (summary() reads the
// first p rows alone) costs a few flops and no memory. Anything that wants
// the whole vector (qr.qty(), influence(), saveRDS(), a change to it) gets
// it written once, as groupedQRCore writes it, bit for bit.
#include "brolvane.h"
#include "deferred_qr.h"
#include "glm_family.h"
#include "grouped_qr.h"
#include "huge_pages.h"
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>
#include <cmath>

namespace {

R_altrep_class_t deferredClass, rowsClass;
bool madeAny = false;

// The rows' values. data1: list(patterns, g, y, wt, kind, n); data2: the
// values once written out (data1 then keeps the kind alone). n copies of
// one value are of kind rowFilled, the value in patterns.
enum { rPatterns, rGroups, rY, rWeights, rKind, rLength, rParts };

struct RowParts {
    const double *pe, *pm, *p1, *ex, *ra, *wt;
    tResponse y;
    const int *g;
    R_xlen_t n;
    int kind;
};

RowParts rowParts(SEXP x)
{
    SEXP d = R_altrep_data1(x);
    SEXP pat = VECTOR_ELT(d, rPatterns);
    const R_xlen_t G = Rf_xlength(pat) / 5;
    RowParts r;
    r.pe = Rf_isNull(pat) ? NULL : REAL(pat);
    r.pm = r.pe + G;
    r.p1 = r.pm + G;
    r.ex = r.p1 + G;
    r.ra = r.ex + G;
    SEXP y = VECTOR_ELT(d, rY), wt = VECTOR_ELT(d, rWeights), g = VECTOR_ELT(d, rGroups);
    r.y.d = NULL;
    r.y.k = NULL;
    if (!Rf_isNull(y))
        r.y = responseOf(y);
    r.wt = Rf_isNull(wt) ? NULL : REAL(wt);
    r.g = Rf_isNull(g) ? NULL : INTEGER(g);
    r.n = (R_xlen_t) REAL(VECTOR_ELT(d, rLength))[0];
    r.kind = INTEGER(VECTOR_ELT(d, rKind))[0];
    return r;
}

// as the row pass computes them
inline double rowValue(const RowParts &r, R_xlen_t i)
{
    if (r.kind == rowResponse)
        return r.y[i];
    if (r.kind == rowFilled)
        return r.pe[0];
    const int k = r.g[i] - 1;
    switch (r.kind) {
    case rowEta:
        return r.pe[k];
    case rowMu:
        return r.pm[k];
    case rowResiduals:
        return (r.y[i] - r.pm[k]) / r.p1[k];
    default:
        return (r.wt ? r.wt[i] : 1.0) * r.ex[k] * r.ra[k];
    }
}

bool rowsDeferred(SEXP x)
{
    return ALTREP(x) && R_altrep_inherits(x, rowsClass) && R_altrep_data2(x) == R_NilValue;
}

R_xlen_t rowsLength(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? XLENGTH(d2)
                            : (R_xlen_t) REAL(VECTOR_ELT(R_altrep_data1(x), rLength))[0];
}

double rowsElt(SEXP x, R_xlen_t i)
{
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? REAL(d2)[i] : rowValue(rowParts(x), i);
}

R_xlen_t rowsGetRegion(SEXP x, R_xlen_t from, R_xlen_t len, double *buf)
{
    SEXP d2 = R_altrep_data2(x);
    const R_xlen_t n = rowsLength(x);
    const R_xlen_t m = from >= n ? 0 : len < n - from ? len : n - from;
    if (d2 != R_NilValue) {
        for (R_xlen_t k = 0; k < m; k++)
            buf[k] = REAL(d2)[from + k];
    } else {
        const RowParts r = rowParts(x);
        for (R_xlen_t k = 0; k < m; k++)
            buf[k] = rowValue(r, from + k);
    }
    return m;
}

void *rowsDataptr(SEXP x, Rboolean)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 == R_NilValue) {
        const RowParts r = rowParts(x);
        d2 = PROTECT(Rf_allocVector(REALSXP, r.n));
        double *out = REAL(d2);
        hugePages(out, (size_t) r.n * sizeof(double));
        for (R_xlen_t i = 0; i < r.n; i++)
            out[i] = rowValue(r, i);
        R_set_altrep_data2(x, d2);
        R_set_altrep_data1(x, VECTOR_ELT(R_altrep_data1(x), rKind));
        UNPROTECT(1);
    }
    return REAL(d2);
}

// the values of a deferred vector once written out, else NULL
const void *writtenOrNull(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    return d2 == R_NilValue ? NULL : REAL(d2);
}

// A copy not yet written shares the parts, which do not change (names<-
// copies a vector another holds); a written one is copied as R copies.
SEXP rowsDuplicate(SEXP x, Rboolean)
{
    return R_altrep_data2(x) == R_NilValue ? R_new_altrep(rowsClass, R_altrep_data1(x), R_NilValue)
                                           : NULL;
}

Rboolean rowsInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
{
    SEXP d1 = R_altrep_data1(x);
    const int kind = INTEGER(TYPEOF(d1) == VECSXP ? VECTOR_ELT(d1, rKind) : d1)[0];
    const char *what[] = {"linear predictors", "means", "working residuals", "working weights",
                          "response", "copies of one value"};
    Rprintf(" Brolvane deferred %s, %s\n", what[kind],
            R_altrep_data2(x) == R_NilValue ? "not written" : "written");
    return TRUE;
}

// A vector of the rows that the QR and effects read: the values, or the
// parts of those not written out.
struct RowSource {
    const double *v;
    RowParts r;
    double operator[](R_xlen_t i) const { return v ? v[i] : rowValue(r, i); }
};

RowSource rowSource(SEXP x)
{
    RowSource s;
    s.v = NULL;
    if (rowsDeferred(x))
        s.r = rowParts(x);
    else
        s.v = REAL(x);
    return s;
}

// data1: list(factor, g, w, eta, offset, residuals, shape); shape: c(kind,
// G, p) with kind 0 for the QR (m x p), 1 for the effects (m). data2: the
// values once written out.
enum { dFactor, dGroups, dWeights, dEta, dOffset, dResiduals, dShape, dParts };

struct Deferred {
    GroupedFactor f;
    bool qr;
    R_xlen_t m;
    const int *g;
    RowSource w, eta, res;
    const double *offset;
};

Deferred deferredParts(SEXP x)
{
    SEXP d = R_altrep_data1(x);
    const int *shape = INTEGER(VECTOR_ELT(d, dShape));
    Deferred v;
    v.f = groupedFactorIn(REAL(VECTOR_ELT(d, dFactor)), shape[1], shape[2]);
    v.qr = shape[0] == 0;
    v.m = XLENGTH(VECTOR_ELT(d, dGroups));
    v.g = INTEGER(VECTOR_ELT(d, dGroups));
    v.w = rowSource(VECTOR_ELT(d, dWeights));
    if (!v.qr) {
        v.eta = rowSource(VECTOR_ELT(d, dEta));
        v.res = rowSource(VECTOR_ELT(d, dResiduals));
    }
    v.offset = v.qr || Rf_isNull(VECTOR_ELT(d, dOffset)) ? NULL : REAL(VECTOR_ELT(d, dOffset));
    return v;
}

inline double effectAt(const Deferred &v, R_xlen_t i)
{
    if (i < v.f.p)
        return v.f.zs[i];
    const double sw = std::sqrt(v.w[i]);
    return groupedEffect(v.f, v.g[i], sw,
                         sw * (v.eta[i] - (v.offset ? v.offset[i] : 0.0) + v.res[i]));
}

R_xlen_t deferredLength(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue)
        return XLENGTH(d2);
    const Deferred v = deferredParts(x);
    return v.qr ? v.m * v.f.p : v.m;
}

double deferredElt(SEXP x, R_xlen_t k)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue)
        return REAL(d2)[k];
    const Deferred v = deferredParts(x);
    if (!v.qr)
        return effectAt(v, k);
    const R_xlen_t i = k % v.m;
    const int j = (int) (k / v.m);
    return i < v.f.p ? v.f.top[i + (R_xlen_t) j * v.f.p]
                     : groupedEntry(v.f, v.g[i], std::sqrt(v.w[i]), j);
}

// Writes the values out; the rows' vectors are then let go.
void *deferredDataptr(SEXP x, Rboolean)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 == R_NilValue) {
        const Deferred v = deferredParts(x);
        d2 = PROTECT(Rf_allocVector(REALSXP, v.qr ? v.m * v.f.p : v.m));
        double *out = REAL(d2);
        if (v.qr) {
            hugePages(out, (size_t) XLENGTH(d2) * sizeof(double));
            const RowSource &w = v.w;
            groupedWrite(v.f, v.g, v.m, [&w](R_xlen_t i) { return std::sqrt(w[i]); }, out);
        } else {
            for (R_xlen_t i = 0; i < v.m; i++)
                out[i] = effectAt(v, i);
        }
        R_set_altrep_data2(x, d2);
        R_set_altrep_data1(x, VECTOR_ELT(R_altrep_data1(x), dShape));
        UNPROTECT(1);
    }
    return REAL(d2);
}

Rboolean deferredInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
{
    // (once written, data1 keeps the shape alone)
    SEXP d1 = R_altrep_data1(x);
    const bool qr = INTEGER(TYPEOF(d1) == VECSXP ? VECTOR_ELT(d1, dShape) : d1)[0] == 0;
    Rprintf(" Brolvane deferred %s, %s\n", qr ? "QR" : "effects",
            R_altrep_data2(x) == R_NilValue ? "not written" : "written");
    return TRUE;
}

// The effects' names: the first few (the columns'), then "". data1:
// list(first, length); data2: the names once written out.
R_altrep_class_t namesClass;

R_xlen_t namesLength(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? XLENGTH(d2) : (R_xlen_t) REAL(VECTOR_ELT(R_altrep_data1(x), 1))[0];
}

SEXP namesElt(SEXP x, R_xlen_t i)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue)
        return STRING_ELT(d2, i);
    SEXP first = VECTOR_ELT(R_altrep_data1(x), 0);
    return i < XLENGTH(first) ? STRING_ELT(first, i) : R_BlankString;
}

SEXP namesWritten(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    if (d2 == R_NilValue) {
        SEXP first = VECTOR_ELT(R_altrep_data1(x), 0);
        // (a new character vector holds "" already)
        d2 = PROTECT(Rf_allocVector(STRSXP, namesLength(x)));
        for (R_xlen_t i = 0; i < XLENGTH(first); i++)
            SET_STRING_ELT(d2, i, STRING_ELT(first, i));
        R_set_altrep_data2(x, d2);
        UNPROTECT(1);
    }
    return d2;
}

void *namesDataptr(SEXP x, Rboolean)
{
    return DATAPTR(namesWritten(x));
}

const void *namesDataptrOrNull(SEXP x)
{
    SEXP d2 = R_altrep_data2(x);
    return d2 == R_NilValue ? NULL : DATAPTR(d2);
}

void namesSetElt(SEXP x, R_xlen_t i, SEXP v)
{
    SET_STRING_ELT(namesWritten(x), i, v);
}

Rboolean namesInspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int))
{
    Rprintf(" Brolvane deferred effects' names, %s\n",
            R_altrep_data2(x) == R_NilValue ? "not written" : "written");
    return TRUE;
}

} // namespace

void registerDeferredQR(DllInfo *dll)
{
    namesClass = R_make_altstring_class("deferredNames", "Brolvane", dll);
    R_set_altrep_Length_method(namesClass, namesLength);
    R_set_altrep_Inspect_method(namesClass, namesInspect);
    R_set_altvec_Dataptr_method(namesClass, namesDataptr);
    R_set_altvec_Dataptr_or_null_method(namesClass, namesDataptrOrNull);
    R_set_altstring_Elt_method(namesClass, namesElt);
    R_set_altstring_Set_elt_method(namesClass, namesSetElt);

    rowsClass = R_make_altreal_class("deferredRows", "Brolvane", dll);
    R_set_altrep_Length_method(rowsClass, rowsLength);
    R_set_altrep_Inspect_method(rowsClass, rowsInspect);
    R_set_altrep_Duplicate_method(rowsClass, rowsDuplicate);
    R_set_altvec_Dataptr_method(rowsClass, rowsDataptr);
    R_set_altvec_Dataptr_or_null_method(rowsClass, writtenOrNull);
    R_set_altreal_Elt_method(rowsClass, rowsElt);
    R_set_altreal_Get_region_method(rowsClass, rowsGetRegion);

    deferredClass = R_make_altreal_class("deferredQR", "Brolvane", dll);
    R_set_altrep_Length_method(deferredClass, deferredLength);
    R_set_altrep_Inspect_method(deferredClass, deferredInspect);
    R_set_altvec_Dataptr_method(deferredClass, deferredDataptr);
    R_set_altvec_Dataptr_or_null_method(deferredClass, writtenOrNull);
    R_set_altreal_Elt_method(deferredClass, deferredElt);
}

SEXP deferredQR(SEXP factor, int G, int p, SEXP g, SEXP w, SEXP eta, SEXP offset, SEXP res,
                bool qr)
{
    SEXP d = PROTECT(Rf_allocVector(VECSXP, dParts));
    SET_VECTOR_ELT(d, dFactor, factor);
    SET_VECTOR_ELT(d, dGroups, g);
    SET_VECTOR_ELT(d, dWeights, w);
    if (!qr) {
        SET_VECTOR_ELT(d, dEta, eta);
        SET_VECTOR_ELT(d, dOffset, offset);
        SET_VECTOR_ELT(d, dResiduals, res);
    }
    SEXP shape = Rf_allocVector(INTSXP, 3);
    SET_VECTOR_ELT(d, dShape, shape);
    INTEGER(shape)[0] = qr ? 0 : 1;
    INTEGER(shape)[1] = G;
    INTEGER(shape)[2] = p;
    SEXP out = R_new_altrep(deferredClass, d, R_NilValue);
    madeAny = true;
    UNPROTECT(1);
    return out;
}

static SEXP newRows(SEXP patterns, SEXP g, SEXP y, SEXP wt, int kind, R_xlen_t n)
{
    SEXP d = PROTECT(Rf_allocVector(VECSXP, rParts));
    SET_VECTOR_ELT(d, rPatterns, patterns);
    SET_VECTOR_ELT(d, rGroups, g);
    SET_VECTOR_ELT(d, rY, y);
    SET_VECTOR_ELT(d, rWeights, wt);
    SET_VECTOR_ELT(d, rKind, Rf_ScalarInteger(kind));
    SET_VECTOR_ELT(d, rLength, Rf_ScalarReal((double) n));
    SEXP out = R_new_altrep(rowsClass, d, R_NilValue);
    madeAny = true;
    UNPROTECT(1);
    return out;
}

SEXP deferredRows(SEXP patterns, SEXP g, SEXP y, SEXP wt, int kind)
{
    return newRows(patterns, g, y, wt, kind, XLENGTH(y));
}

SEXP deferredFilled(R_xlen_t n, double v)
{
    SEXP value = PROTECT(Rf_ScalarReal(v));
    SEXP out = newRows(value, R_NilValue, R_NilValue, R_NilValue, rowFilled, n);
    UNPROTECT(1);
    return out;
}

SEXP deferredNames(SEXP first, R_xlen_t n)
{
    SEXP d = PROTECT(Rf_allocVector(VECSXP, 2));
    // (a copy: the caller's names may be changed in place after the fit)
    SET_VECTOR_ELT(d, 0, Rf_isNull(first) ? Rf_allocVector(STRSXP, 0) : Rf_duplicate(first));
    SET_VECTOR_ELT(d, 1, Rf_ScalarReal((double) n));
    SEXP out = R_new_altrep(namesClass, d, R_NilValue);
    madeAny = true;
    UNPROTECT(1);
    return out;
}

// Whether x is a deferred QR, effects, rows' vector or names not yet
// written out, or holds one as R's wrapper does (names<- on a vector
// that another holds wraps it); with x NULL, whether this process has
// made any (its methods are then in this library).
extern "C" BROLVANE_SELF SEXP brDeferred(SEXP x)
{
    if (Rf_isNull(x))
        return Rf_ScalarLogical(madeAny);
    auto ours = [](SEXP v) {
        return R_altrep_inherits(v, deferredClass) || R_altrep_inherits(v, rowsClass) ||
               R_altrep_inherits(v, namesClass);
    };
    if (ALTREP(x) && !ours(x) && ALTREP(R_altrep_data1(x)))
        x = R_altrep_data1(x);
    return Rf_ScalarLogical(ALTREP(x) && ours(x) &&
                            R_altrep_data2(x) == R_NilValue);
}
