// A named list of values that the caller keeps protected until it returns.
#ifndef BROLVANE_NAMED_LIST_H
#define BROLVANE_NAMED_LIST_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <cstring>

inline SEXP namedList(int n, const char *const *names, const SEXP *values)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; k++) {
        SET_VECTOR_ELT(out, k, values[k]);
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

// The element of a list by name, R_NilValue where it has none.
inline SEXP listElement(SEXP list, const char *name)
{
    if (TYPEOF(list) != VECSXP)
        return R_NilValue;
    SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; TYPEOF(nm) == STRSXP && k < XLENGTH(nm); k++)
        if (!std::strcmp(CHAR(STRING_ELT(nm, k)), name))
            return VECTOR_ELT(list, k);
    return R_NilValue;
}

#endif
