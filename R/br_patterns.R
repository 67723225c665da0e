# Fits on the distinct covariate patterns of binomial and Poisson rows.

# The covariate patterns to fit instead of the rows, or NULL. Binomial and
# Poisson rows with the same model-matrix row and offset add up to one row:
# the weighted mean response, with the summed weight. Every term of the
# score, the information and the adjustments is a sum over rows of the
# prior weight times a function of the linear predictor, so the patterns'
# estimates are the rows' own. With a log link mu is e^offset times a
# function of the model-matrix row, so rows add up whatever their offsets,
# the pattern's offset being log(sum w e^offset / sum w). Other families
# have a dispersion that the patterns' totals do not determine. offset:
# NULL for offsets of 0; quiet: no message where the summed weights
# overflow; weights: NULL for 1s; codes: NULL, or the standard family's codes for the patterns'
# start ($start), the rows' starting means summed as its initialize makes
# them; check: TRUE to check x on the patterns' rows, and the offsets, as
# brCheckRows() would the rows (a pattern's row is finite where all its
# rows are), before anything else is said.
brPatterns <- function(x, y, weights, offset, family, collapse, quiet = FALSE, codes = NULL,
                       check = FALSE) {
  if (isFALSE(collapse) || ncol(x) == 0L)
    return(NULL)
  if (!family$family %in% c("binomial", "poisson")) {
    if (isTRUE(collapse))
      stop(sprintf(paste("'collapse = TRUE' needs the binomial or poisson family: the %s",
                         "family's dispersion depends on more than the totals of each",
                         "covariate pattern"), family$family), call. = FALSE)
    return(NULL)
  }
  logLink <- brLogLink(family)
  # a constant offset separates no rows
  same <- logLink || brConstant(offset)
  extra <- if (!same) as.double(offset)
  if (same && ncol(x) == 1L && brConstant(x) && x[1L] != 0) {
    # a constant column (the null model): one pattern, without a scan
    g <- rep.int(1L, nrow(x))
    attr(g, "n") <- 1L
  } else {
    g <- .Call(.native$rowScan, x, FALSE, 1L, extra)
  }
  G <- attr(g, "n")
  if (is.na(collapse) && 2 * G >= nrow(x))
    return(NULL)
  tot <- .Call(.native$patternTotals, g, G, if (!is.null(weights)) as.double(weights),
               if (is.integer(y)) y else as.double(y),
               if (logLink && !is.null(offset)) as.double(offset), codes)
  xg <- x[tot$first, , drop = FALSE]
  if (check)
    brCheckRows(xg, NULL, offset)
  if (!all(is.finite(tot$weights)) || !all(is.finite(tot$y))) {
    if (!quiet)
      message("biasReducedFit: the summed prior weights of some covariate patterns overflow; ",
            "fitting on the rows")
    return(NULL)
  }
  list(g = g, n = G, first = tot$first, x = xg, y = tot$y,
       weights = tot$weights,
       offset = if (is.null(offset)) numeric(G) else if (logLink) tot$offset else offset[tot$first],
       start = tot$start, logLink = logLink)
}

# The start of each pattern: the weighted mean of its rows' starting means.
brPatternMeans <- function(pat, mu0, weights) {
  mug <- .Call(.native$patternTotals, pat$g, pat$n, if (!is.null(weights)) as.double(weights), mu0,
               NULL, NULL)$y
  empty <- pat$weights == 0
  mug[empty] <- mu0[pat$first[empty]]
  mug
}

# whether the family's mean is e^eta, where Poisson rows add up whatever their offsets
brLogLink <- function(family) {
  eta <- c(-3, 0, 2)
  family$family == "poisson" && identical(family$linkinv(eta), exp(eta))
}

# whether every value of v is the same (min() and max() read in place)
brConstant <- function(v) length(v) == 0L || isTRUE(min(v) == max(v))
