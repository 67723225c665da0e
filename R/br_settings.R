# The settings of biasReducedFit, checked once at the boundary.

brTypes <- c("mean", "median", "mixed", "jeffreys", "correction", "ML")

# The native step's code of a type that it computes (NA for "correction",
# which has no iteration).
# (a switch: match() hashes its table on every call)
brTypeCode <- function(type) {
  if (is.character(type) && length(type) == 1L && !is.na(type))
    switch(type, ML = 0L, mean = 1L, median = 2L, mixed = 3L, jeffreys = 4L, NA_integer_)
  else match(type, c("ML", "mean", "median", "mixed", "jeffreys")) - 1L
}

# the names users of other bias-reduction software write, for ours
brTypeAliases <- c(AS_mean = "mean", AS_median = "median", AS_mixed = "mixed",
                   MPL_Jeffreys = "jeffreys")

brSettings <- c("type", "a", "epsilon", "maxit", "trace", "collapse")
brDefaults <- list(type = "mean", a = 1 / 2, epsilon = 1e-8, maxit = 100L, trace = FALSE,
                   collapse = NA)

brControl <- function(control) {
  if (!is.list(control))
    stop("'control' must be a list of settings", call. = FALSE)
  # glm() passes an empty list unless settings are given
  if (!length(control) && is.null(attributes(control)))
    return(brDefaults)
  nm <- names(control)
  if (length(control) && (is.null(nm) || any(!nzchar(nm))))
    stop("every setting of biasReducedFit must be named", call. = FALSE)
  # (one match(): which settings are given, and whether all are known)
  m <- match(nm, brSettings)
  if (anyNA(m)) {
    bad <- unique(nm[!nm %in% brSettings])
    stop(sprintf("unknown setting%s of biasReducedFit: %s; the settings are %s",
                 if (length(bad) > 1L) "s" else "", paste(sQuote(bad, FALSE), collapse = ", "),
                 paste(brSettings, collapse = ", ")), call. = FALSE)
  }
  given <- logical(length(brSettings))
  given[m] <- TRUE
  out <- brDefaults
  out[nm] <- control
  # the defaults pass every check: only the settings given are checked
  if (given[1L]) {
    if (is.character(out$type) && length(out$type) == 1L && out$type %in% names(brTypeAliases))
      out$type <- unname(brTypeAliases[out$type])
    if (!is.character(out$type) || length(out$type) != 1L || !out$type %in% brTypes)
      stop(sprintf("'type' must be one of %s (or %s), not %s",
                   paste(dQuote(brTypes, FALSE), collapse = ", "),
                   paste(dQuote(names(brTypeAliases), FALSE), collapse = ", "),
                   paste(deparse(out$type), collapse = "")), call. = FALSE)
  }
  if (given[2L] && (!is.numeric(out$a) || length(out$a) != 1L || !is.finite(out$a) || out$a <= 0))
    stop("'a' must be one positive number", call. = FALSE)
  # the native iteration takes a double; a = 1L is one positive number too
  if (given[2L])
    out$a <- as.double(out$a)
  if (given[3L] && (!is.numeric(out$epsilon) || length(out$epsilon) != 1L ||
                    !is.finite(out$epsilon) || out$epsilon <= 0))
    stop("'epsilon' must be one positive number", call. = FALSE)
  if (given[4L]) {
    if (!is.numeric(out$maxit) || length(out$maxit) != 1L || !is.finite(out$maxit) ||
        out$maxit < 1)
      stop("'maxit' must be one finite number of at least 1", call. = FALSE)
    # beyond the integers, a count of iterations stays a (whole) double
    out$maxit <- floor(out$maxit)
    if (out$maxit <= .Machine$integer.max)
      out$maxit <- as.integer(out$maxit)
  }
  if (given[5L]) {
    if (!is.logical(out$trace) && !is.numeric(out$trace) || length(out$trace) != 1L ||
        is.na(out$trace))
      stop("'trace' must be TRUE or FALSE", call. = FALSE)
    out$trace <- as.logical(out$trace)
  }
  if (given[6L] && (!is.logical(out$collapse) || length(out$collapse) != 1L))
    stop("'collapse' must be TRUE, FALSE or NA (to decide from the data)", call. = FALSE)
  out
}
