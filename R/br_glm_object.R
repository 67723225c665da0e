# The glm object of a bias-reduced fit, on every row.

# What glm.fit() returns, at the final estimate; offset NULL for offsets of
# 0 on patterns, weights NULL for weights of 1 there; positive: TRUE where
# every weight is known to be; doubleY: an integer y to be made doubles
# (the standard binomial's, which its initialize left as it was).
brGlmObject <- function(x, keep, coef, fit, y, weights, offset, n, family, fam, control,
                        intercept, tol, xnames, ynames, pat, nullFit, positive = FALSE,
                        doubleY = FALSE) {
  nobs <- NROW(y)
  nvars <- ncol(x)
  rank <- length(keep)
  # (the weights are checked: none is negative or NA; min() reads in place)
  allGood <- positive || !length(weights) || min(weights) > 0
  good <- if (!allGood) weights > 0
  last <- fit$last
  useLast <- !is.null(last$qr) && rank == nvars && all(last$ok) && allGood
  trials <- function()
    if (!is.null(fam$codes) && !is.null(weights))
      asDouble(if (length(n) && family$family == "binomial" && max(n) > 1) n else weights)
  m <- trials()
  # a fit on the patterns, for the standard families at the last weights:
  # the rows' linear predictors, pieces, working weights, null deviance and
  # QR from the patterns in one native call, without vectors of the rows
  # between them
  gp <- if (useLast && !is.null(pat) && !is.null(fam$codes))
    .Call(.native$glmPatternObject, pat$x[, keep, drop = FALSE], pat$g, asDouble(fit$etag),
          if (!is.null(offset)) asDouble(offset), if (is.integer(y)) y else asDouble(y),
          if (!is.null(weights)) asDouble(weights), m, fam$codes,
          last$w / pat$weights, if (pat$logLink) pat$offset, !pat$logLink,
          if (!is.null(nullFit)) asDouble(nullFit$beta), if (!is.null(xnames)) xnames[keep])
  if (is.null(gp) && is.null(offset))
    offset <- .Call(.native$brFilled, nobs, 0)
  if (is.null(gp) && is.null(weights)) {
    weights <- .Call(.native$brFilled, nobs, 1)
    m <- trials()
  }
  # the standard binomial's y is of doubles, as its initialize makes it in
  # glm.fit() (an integer one read as doubles on the patterns, written out
  # when read whole)
  if (doubleY && is.integer(y))
    y <- if (!is.null(gp)) gp$y else as.double(y)
  # (on the patterns, the rows' linear predictors are the patterns' plus
  # the offsets)
  eta <- if (!is.null(gp)) gp$eta else if (is.null(pat)) fit$eta else offset + fit$etag[pat$g]
  # the standard families on the rows, where the iteration ended on the
  # Cholesky factor: the rows' pieces, the null deviance and the QR at the
  # last weights from one native call
  nat <- if (useLast && is.null(pat) && is.null(last$qr$qr) && !is.null(fam$codes))
    .Call(.native$glmObjectRows, x, asDouble(eta), asDouble(y), asDouble(weights),
          m, asDouble(offset), if (!is.null(nullFit)) asDouble(nullFit$beta), fam$codes, last$w, tol,
          if (is.character(xnames) && length(xnames) == nvars) xnames)
  onRows <- !is.null(nat$qr)
  if (onRows || !is.null(gp)) {
    got <- if (onRows) nat else gp
    mu <- got$mu
    residuals <- got$residuals
    dev <- got$deviance
    nulldev <- if (is.null(nullFit)) dev else got$null.deviance
    aic <- got$aic + 2 * rank
    if (onRows) {
      w <- last$w
      qrx <- `class<-`(list(qr = nat$qr$qr, rank = rank, qraux = nat$qr$qraux,
                            pivot = seq_len(nvars), tol = tol), "qr")
      effects <- nat$qr$effects
      # the step's R is the factorisation's upper triangle
      Rmat <- nat$qr$R
    } else {
      w <- gp$w
      qrx <- `class<-`(list(qr = gp$qr, rank = rank, qraux = gp$qraux, pivot = keep, tol = tol), "qr")
      effects <- gp$effects
      Rmat <- gp$qr[seq_len(nvars), , drop = FALSE]
      Rmat[row(Rmat) > col(Rmat)] <- 0
    }
    dimnames(Rmat) <- list(xnames[qrx$pivot], xnames[qrx$pivot])
  } else {
    mu1 <- NULL
    if (!is.null(fam$codes)) {
      # the standard families: means, residuals, deviance and AIC in one
      # native pass over the rows
      yd <- asDouble(y)
      wd <- asDouble(weights)
      # on patterns (whose rows share their linear predictor, but for a log
      # link) each pattern's values once
      g <- if (!is.null(pat) && !pat$logLink) pat$g
      pieces <- function(eta, full)
        if (is.null(g)) .Call(.native$glmRows, eta, yd, wd, m, fam$codes, full)
        else .Call(.native$glmPatternRows, eta, yd, wd, m, fam$codes, full, g)
      rows <- pieces(asDouble(eta), TRUE)
      mu <- rows$mu
      residuals <- rows$residuals
      dev <- rows$deviance
      nulldev <- if (is.null(nullFit)) dev else pieces(asDouble(offset + nullFit$beta), FALSE)$deviance
      aic <- rows$aic + 2 * rank
    } else {
      if (!is.null(pat) && !pat$logLink) {
        # the linear predictor is the pattern's on each of its rows
        etag <- eta[pat$first]
        mu <- family$linkinv(etag)[pat$g]
        mu1 <- family$mu.eta(etag)[pat$g]
      } else {
        mu <- family$linkinv(eta)
        mu1 <- family$mu.eta(eta)
      }
      residuals <- (y - mu) / mu1
      dev <- sum(family$dev.resids(y, mu, weights))
      nulldev <- if (is.null(nullFit)) dev
                 else sum(family$dev.resids(y, family$linkinv(offset + nullFit$beta), weights))
      aic <- family$aic(y, n, mu, weights, dev) + 2 * rank
    }
    # The QR that summary() and predict() read. As glm.fit(), that of the last
    # iteration, with its weights, when it covers every column and every row;
    # otherwise one at the estimate, with the kept columns first, in order.
    # A fit on the patterns gets the QR of all the rows from the patterns.
    w <- if (!useLast) weights * (if (is.null(mu1)) family$mu.eta(eta) else mu1)^2 /
                        family$variance(mu)
         else if (is.null(pat)) last$w
         else if (pat$logLink) weights * exp(offset - pat$offset[pat$g]) * (last$w / pat$weights)[pat$g]
         else weights * (last$w / pat$weights)[pat$g]
    ord <- if (rank == nvars) keep else c(keep, setdiff(seq_len(nvars), keep))
    sw <- sqrt(if (allGood) w else w[good])
    zw <- eta - offset + residuals
    zw <- sw * if (allGood) zw else zw[good]
    gq <- if (!is.null(pat) && length(sw) >= nvars)
      .Call(.native$groupedQR, pat$x[, ord, drop = FALSE], if (allGood) pat$g else pat$g[good],
            sw, zw)
    if (!is.null(gq)) {
      qrx <- structure(list(qr = gq$qr, rank = rank, qraux = gq$qraux, pivot = ord, tol = tol),
                       class = "qr")
      # glm.fit()'s effects take the first `rank` reflections alone, as
      # qr.qty() does: the aliased columns' reflections are rounding noise
      effects <- if (rank < nvars) qr.qty(qrx, zw) else gq$effects
    } else {
      effects <- NULL
      if (useLast && is.null(pat) && is.null(last$qr$qr)) {
        # the iteration took the Cholesky factor: the QR at its last weights,
        # with the effects of the working response
        last$qr <- .Call(.native$brStep, x, sw, zw, NULL, NULL, tol, NULL, TRUE)
        effects <- last$qr$effects
      }
      qrx <- if (useLast && is.null(pat) && !is.null(last$qr))
        `class<-`(list(qr = last$qr$qr, rank = rank, qraux = last$qr$qraux, pivot = seq_len(nvars),
                       tol = tol), "qr")
      else {
        q <- qr(sw * (if (allGood) x[, ord, drop = FALSE] else x[good, ord, drop = FALSE]), tol = tol)
        q$pivot <- ord[q$pivot]
        q$tol <- tol
        q
      }
      if (is.null(effects))
        effects <- qr.qty(qrx, zw)
    }
    nR <- min(nvars, nrow(qrx$qr))
    Rmat <- qrx$qr[seq_len(nR), seq_len(nvars), drop = FALSE]
    Rmat[row(Rmat) > col(Rmat)] <- 0
    dimnames(Rmat) <- list(xnames[qrx$pivot][seq_len(nR)], xnames[qrx$pivot])
  }
  n.ok <- if (allGood) nobs else nobs - sum(!good)
  # glm.fit()'s names, without its rep.int(""): 10 times faster for many rows
  # (the native call's effects have them, blank without column names)
  native <- !is.null(nat$qr) || !is.null(gp)
  if (!native) {
    en <- character(length(effects))
    if (!is.null(xnames))
      en[seq_len(rank)] <- xnames[qrx$pivot][seq_len(rank)]
    names(effects) <- en
  }

  # (the native call's vectors, and the loop's, have no names to drop)
  if (!native || !is.null(ynames)) {
    residuals <- withNames(residuals, ynames)
    mu <- withNames(mu, ynames)
    eta <- withNames(eta, ynames)
    w <- withNames(w, ynames)
  }
  # (the native pieces took weights not given as 1s: the object's are
  # written out when first read whole)
  if (is.null(weights))
    weights <- .Call(.native$brFilledDeferred, nobs, 1)
  weights <- withNames(weights, ynames)
  y <- withNames(y, ynames)
  wt <- w
  if (!allGood)
    wt[!good] <- 0
  out <- list(coefficients = coef, residuals = residuals, fitted.values = mu,
              effects = effects, R = Rmat, rank = rank, qr = qrx,
              family = family, linear.predictors = eta, deviance = dev, aic = aic,
              null.deviance = nulldev, iter = fit$iter, weights = wt, prior.weights = weights,
              df.residual = n.ok - rank, df.null = n.ok - as.integer(intercept),
              y = y, converged = fit$converged, boundary = FALSE,
              type = control$type, control = control, class = "biasReducedFit")
  if (fam$disp)
    out$dispersion <- fit$phi
  if (!is.null(pat))
    out$patterns <- pat$n
  out
}

# v named nm, as glm.fit() names its vectors: names<- copies a vector that
# is referenced elsewhere, even to set no names on one that has none
withNames <- function(v, nm) {
  if (!is.null(nm) || !is.null(names(v)))
    names(v) <- nm
  v
}

# the doubles of v, without the copy as.double() makes to drop its names
asDouble <- function(v) if (is.double(v)) v else as.double(v)
