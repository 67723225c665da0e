#' Bias-reduced fits of data read in chunks
#'
#' Fits a bias-reduced generalised linear model to data that need not fit
#' in memory: `chunks(i)` returns the `i`-th chunk of rows as a data frame
#' (`NULL` after the last), and each iteration is one pass over the chunks,
#' adding up each chunk's sums: the information \eqn{X^T W X}{X'WX} (a
#' BLAS cross-product), the score, the adjustment's terms and the
#' dispersion's. R holds one chunk at a time and \eqn{p \times p}{p x p}
#' sums.
#'
#' The iteration is that of [biasReducedFit()] (the same types, families,
#' links, dispersion equation, step halving and scale-free stopping rule
#' \eqn{(U + A)^T F^{-1} (U + A) \le \epsilon^2}{(U + A)' F^-1 (U + A) <=
#' epsilon^2}), with one difference: the leverages \eqn{h_i = w_i x_i^T
#' F^{-1} x_i}{h_i = w_i x_i' F^-1 x_i} that the adjustment needs are taken
#' with the inverse information of the previous iteration, so that one pass
#' gives all the sums. At the solution the two informations are the same,
#' so the fixed point, and the estimate, are those of
#' `glm(..., method = "biasReducedFit")` on the rows in memory; only the
#' path to it differs. Where that lag slows the iteration (the adjusted
#' score falling by less than a tenth in a pass) and the model has at most
#' 12 columns, each later pass also adds up the third moments of the
#' columns that the adjustment is linear in (\eqn{p^3/2}{p^3/2} products
#' a row), so that its leverages are those of its own information and the
#' passes follow the iterations in memory. The first pass starts, as [glm()] does, from the
#' family's starting means; aliased columns are found there, as
#' [glm.fit()] finds them, by a pivoted QR of the weighted model matrix
#' accumulated chunk by chunk. The null model (the intercept, with the
#' offset) is fitted in the same passes, for the null deviance that the fit
#' in memory reports. The pass that finds the iteration converged is the
#' last: the estimate is its point plus its step, which is within the
#' tolerance; the deviance (and the dispersion) there are its sums' to
#' second order in the step, and the information that `vcov()` reads is its
#' own, as in the fit in memory. The Gamma AIC, and the binomial AIC of
#' counts that are not whole numbers, need more of the means than the
#' deviance: there, and after `maxit` iterations without convergence, one
#' more pass at the estimate gives them.
#'
#' Factor and character columns are coded as [glm()] codes them on the
#' rows read into one data frame: with the levels in `xlev`, or else with
#' the levels found in a first pass over the chunks (a character column's
#' sorted, as [factor()] sorts them; a factor's in the order met). Terms
#' whose coding depends on the data, such as `poly()`, `scale()` or
#' `ns()`, would be coded per chunk and are refused. Rows with `NA` in a
#' used column are left out, counted, and reported in a message.
#'
#' Prior weights enter the gaussian and inverse Gaussian dispersion only
#' through the number of rows; the Gamma dispersion's equation needs every
#' distinct prior weight, which R keeps (one value for unweighted data).
#'
#' @param formula A model formula with a response of one numeric column,
#'   factors, interactions and `offset()` terms as for [glm()].
#' @param family A family: binomial (a 0/1 response, or proportions with
#'   `weights` the trials), poisson, gaussian, Gamma or inverse.gaussian,
#'   with the links [biasReducedFit()] takes.
#' @param chunks A function of `i` returning the `i`-th chunk of rows as a
#'   data frame, and `NULL` after the last; it is called from `i = 1` again
#'   at every pass.
#' @param weights,offset `NULL` or the name of a column of prior weights or
#'   of offsets.
#' @param type The estimator: `"mean"`, `"median"`, `"mixed"`,
#'   `"jeffreys"` or `"ML"`, as for [biasReducedFit()] (`"correction"`,
#'   one step from the maximum-likelihood fit, is not taken here).
#' @param xlev `NULL`, or a named list of the levels of factor and
#'   character variables, as [model.frame()] takes it; variables not in it
#'   get theirs from a first pass.
#' @param ... Further settings of [biasReducedFit()] (`a`, `epsilon`,
#'   `maxit`, `trace`).
#' @param control A list of the same settings.
#' @return An object of class `c("biasReducedChunks", "biasReducedFit",
#'   "glm", "lm")` with the fit's `coefficients` (`NA` where aliased),
#'   `deviance`, `null.deviance`, `aic`, `df.residual`, `df.null`, `rank`,
#'   `dispersion` (families with one), `iter`, `converged`, `type`, `rows`
#'   (the rows used), `omitted` (rows left out for `NA`s) and `passes` (over
#'   the data). `coef()`, `vcov()`, `summary()`, `deviance()`, `logLik()`,
#'   `AIC()`, `BIC()`, `nobs()` and `predict(newdata = )` work as on a fit
#'   in memory; `confint()` gives Wald intervals (profiles would refit on
#'   the rows); residuals and fitted values of the rows are not kept, and
#'   `anova()`, `drop1()` and `add1()` are not available.
#' @seealso [biasReducedDB()], which reads the chunks from a database table.
#' @export
#' @examples
#' set.seed(1)
#' d <- data.frame(x = rnorm(1000), g = sample(c("a", "b", "c"), 1000, TRUE))
#' d$y <- rbinom(1000, 1, plogis(-0.5 + d$x + (d$g == "b")))
#' # chunks of 300 rows, as a reader of a file or a query would give them
#' chunk <- function(i) if (i <= 4) d[seq(300 * i - 299, min(300 * i, 1000)), ]
#' fit <- biasReducedChunks(y ~ x + g, binomial, chunk)
#' summary(fit)
#' all.equal(coef(fit), coef(glm(y ~ x + g, binomial, d, method = "biasReducedFit")))
biasReducedChunks <- function(formula, family = stats::binomial(), chunks, weights = NULL,
                              offset = NULL, type = "mean", xlev = NULL, ..., control = list()) {
  family <- brChunkFamily(family, parent.frame())
  brCheckFormula(formula)
  if (!is.function(chunks))
    stop("'chunks' must be a function of i returning the i-th chunk as a data frame",
         call. = FALSE)
  brCheckColumnArgs(weights, offset)
  if (!is.null(xlev) && (!is.list(xlev) || (length(xlev) && is.null(names(xlev)))))
    stop("'xlev' must be NULL or a named list of levels", call. = FALSE)
  control <- brChunkControl(control, type, list(...))
  reader <- function(i) {
    ch <- chunks(i)
    if (!is.null(ch) && !is.data.frame(ch))
      stop(sprintf("chunk %d is not a data frame: 'chunks' must return data frames, then NULL",
                   i), call. = FALSE)
    ch
  }
  fit <- brChunked(formula, family, reader, weights, offset, xlev, control, "NA",
                   "'chunks' gave no rows without NA in the used columns")
  fit$call <- brChunkCall(match.call(), offset)
  fit
}

# The family object from what the user gave.
brChunkFamily <- function(family, env) {
  if (is.character(family))
    family <- get(family, mode = "function", envir = env)
  if (is.function(family))
    family <- family()
  if (!inherits(family, "family"))
    stop("'family' must be a family object, such as binomial()", call. = FALSE)
  family
}

brCheckFormula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided model formula", call. = FALSE)
  if ("." %in% all.vars(formula))
    stop("'formula' must name its columns: '.' is not taken in a fit by chunks", call. = FALSE)
  if (is.call(formula[[2L]]))
    stop(paste("the response must be one column: for binomial counts, a column of",
               "proportions with 'weights' the column of trials"), call. = FALSE)
}

brCheckColumnArgs <- function(weights, offset) {
  for (arg in list(list(weights, "weights"), list(offset, "offset")))
    if (!is.null(arg[[1L]]) && (!is.character(arg[[1L]]) || length(arg[[1L]]) != 1L ||
                                is.na(arg[[1L]])))
      stop(sprintf("'%s' must be NULL or the name of a column", arg[[2L]]), call. = FALSE)
}

brChunkControl <- function(control, type, dots) {
  if (!is.list(control))
    stop("'control' must be a list of settings", call. = FALSE)
  control <- brControl(c(control, list(type = type), dots))
  if (control$type == "correction")
    stop(paste("type \"correction\" is not taken in a fit by chunks: its step from the",
               "maximum-likelihood fit needs two more passes; fit type \"ML\" and see glmBias()"),
         call. = FALSE)
  control
}

# The call as predict() reads it: the offset column by name.
brChunkCall <- function(cl, offset) {
  if (!is.null(offset))
    cl$offset <- as.name(offset)
  cl
}

# The chunked fit. reader(i): the i-th chunk (a data frame) or NULL; it is
# read from i = 1 again at every pass. gap: what the message calls a
# missing value.
brChunked <- function(formula, family, reader, weights, offset, xlev, control, gap, empty,
                      discover = TRUE) {
  fam <- brFamily(family)
  tol <- fitTolerance(control)
  type <- control$type
  eps <- control$epsilon
  adjusted <- type != "ML"
  median <- type == "median"
  codes <- fam$codes
  mu2fun <- if (!is.null(codes)) function(e) linkMuSecond(knownLinks[codes[2L]], e)
            else muSecondFun(family, linkProbes)
  # with a canonical link the observed information is the expected one
  newton <- if (!is.null(codes)) !brCanonical(codes) else {
    m <- family$linkinv(linkProbes)
    !isTRUE(sameValues(mu2fun(linkProbes) / family$mu.eta(linkProbes)^2,
                       fam$dV(m) / family$variance(m)))
  }
  tt0 <- stats::terms(formula)
  yname <- deparse(formula[[2L]])
  passes <- 0
  if (discover) {
    xlev <- brChunkLevels(tt0, reader, xlev, weights, offset)
    passes <- attr(xlev, "pass")
    attr(xlev, "pass") <- NULL
  }
  tt <- NULL
  contrasts <- NULL
  xnames <- NULL

  # Terms that are numeric columns as they are, with no factor, offset term
  # or interaction: their model matrix is the columns themselves, built
  # without a model frame (checked against model.matrix() on the first
  # chunk).
  labels <- attr(tt0, "term.labels")
  plain <- is.name(formula[[2L]]) && is.null(attr(tt0, "offset")) &&
           all(attr(tt0, "order") == 1L) && !length(intersect(labels, names(xlev))) &&
           all(vapply(labels, function(v) make.names(v) == v, NA))
  plainOK <- NA
  ones <- zeros <- numeric()
  plainPrep <- function(ch) {
    if (!all(vapply(ch[c(yname, labels)], function(v) is.numeric(v) || is.logical(v), NA)))
      return(NULL)
    y <- ch[[yname]]
    n <- length(y)
    X <- matrix(0, n, length(labels) + (attr(tt0, "intercept") > 0))
    k <- 0L
    if (attr(tt0, "intercept") > 0) {
      k <- 1L
      X[, 1L] <- 1
    }
    for (v in labels) {
      k <- k + 1L
      X[, k] <- ch[[v]]
    }
    # unit weights and zero offsets of a chunk's length, made once: chunks
    # are mostly of one size
    if (length(ones) != n) {
      ones <<- rep(1, n)
      zeros <<- rep(0, n)
    }
    wt <- if (is.null(weights)) ones else brColumn(ch, weights, "weights")
    off <- if (is.null(offset)) zeros else brColumn(ch, offset, "offset")
    cc <- NULL
    # finite columns, unit weights and no offset need neither NA nor checks
    # of their own
    if (allFinite(X) && allFinite(y) && is.null(weights) && is.null(offset))
      return(list(y = as.double(y), wt = wt, off = off, X = X, n = n, dropped = 0))
    if (anyNA(X) || anyNA(y) || anyNA(wt) || anyNA(off)) {
      cc <- !is.na(y) & !is.na(wt) & !is.na(off) & !is.na(rowSums(X))
      X <- X[cc, , drop = FALSE]
      y <- y[cc]
      wt <- wt[cc]
      off <- off[cc]
    }
    brCheckRows(X, wt, off)
    list(y = as.double(y), wt = as.double(wt), off = as.double(off), X = X, n = length(y),
         dropped = if (is.null(cc)) 0 else sum(!cc))
  }

  # a chunk's rows without NA: response, prior weights, offset, model matrix
  prep <- function(ch) {
    if (isTRUE(plainOK)) {
      cd <- plainPrep(ch)
      if (!is.null(cd))
        return(cd)
    }
    mf <- stats::model.frame(tt0, ch, xlev = xlev, na.action = stats::na.pass,
                             drop.unused.levels = FALSE)
    y <- stats::model.response(mf)
    if (!is.numeric(y) && !is.logical(y))
      stop(sprintf("the response '%s' must be a numeric column", yname), call. = FALSE)
    if (is.matrix(y))
      stop("the response must be one column", call. = FALSE)
    wt <- if (is.null(weights)) rep(1, nrow(mf)) else brColumn(ch, weights, "weights")
    off <- stats::model.offset(mf)
    if (is.null(off))
      off <- rep(0, nrow(mf))
    if (!is.null(offset))
      off <- off + brColumn(ch, offset, "offset")
    cc <- stats::complete.cases(mf) & !is.na(wt) & !is.na(off)
    if (is.null(tt)) {
      tt <<- attr(mf, "terms")
      if (!identical(attr(tt, "predvars"), attr(tt, "variables")))
        stop(paste("terms whose coding depends on the data (poly(), scale(), ns(), ...) are",
                   "not taken in a fit by chunks: each chunk would have its own; compute",
                   "the columns beforehand"), call. = FALSE)
    }
    X <- stats::model.matrix(tt0, mf)
    if (!all(cc)) {
      X <- X[cc, , drop = FALSE]
      y <- y[cc]
      wt <- wt[cc]
      off <- off[cc]
    }
    if (is.null(xnames)) {
      xnames <<- colnames(X)
      contrasts <<- attr(X, "contrasts")
    }
    brCheckRows(X, wt, off)
    attributes(X) <- list(dim = dim(X))
    cd <- list(y = as.double(y), wt = as.double(wt), off = as.double(off), X = X, n = length(y),
               dropped = sum(!cc))
    if (plain && is.na(plainOK) && length(cd$y)) {
      # the columns as they are must be the model matrix
      fast <- plainPrep(ch)
      plainOK <<- !is.null(fast) && identical(fast$X, cd$X) && identical(fast$y, cd$y)
    }
    cd
  }
  dropped <- 0
  counting <- TRUE
  pass <- function(visit) {
    passes <<- passes + 1
    i <- 0L
    repeat {
      i <- i + 1L
      ch <- reader(i)
      if (is.null(ch))
        break
      if (nrow(ch) == 0L)
        next
      cd <- prep(ch)
      if (counting)
        dropped <<- dropped + cd$dropped
      if (cd$n)
        visit(cd)
    }
  }
  add <- function(a, b) {
    if (is.null(a)) return(b)
    for (nm in names(b)) {
      a[[nm]] <- switch(nm, valid = a$valid && b$valid, wmax = max(a$wmax, b$wmax),
                        R = brStackR(a$R, b$R), mt = brMergeWeights(a$mt, b$mt),
                        if (is.null(a[[nm]])) b[[nm]] else a[[nm]] + b[[nm]])
    }
    a
  }

  # The sums of one model at one point over a chunk. pr: the model (its
  # columns, the leverages' inverse information Clev and the largest
  # weight wmax of the state that gave it); beta NULL for the start, from
  # the family's starting means.
  chunkSums <- function(pr, cd, beta) {
    n <- cd$n
    # every column kept: the chunk's own matrix, not a copy
    X <- if (pr$null) matrix(1, n, pr$p)
         else if (is.null(pr$keep) || length(pr$keep) == ncol(cd$X)) cd$X
         else cd$X[, pr$keep, drop = FALSE]
    y <- cd$y
    wt <- cd$wt
    off <- cd$off
    start <- is.null(beta)
    if (start) {
      env <- list2env(list(y = y, weights = wt, nobs = n, etastart = NULL, mustart = NULL,
                           start = NULL, n = NULL, family = family), parent = environment())
      eval(family$initialize, env)
      y <- env$y
      eta <- family$linkfun(env$mustart)
      mu <- family$linkinv(eta)
      if (!(family$validmu(mu) && family$valideta(eta)))
        stop("cannot find valid starting values: please specify some", call. = FALSE)
    } else if (!is.null(codes) && ncol(X) && n >= ncol(X)) {
      return(nativeSums(pr, X, y, wt, off, beta))
    } else {
      eta <- off + if (ncol(X)) drop(X %*% beta) else 0
      mu <- family$linkinv(eta)
      if (!brValid(family, eta, mu))
        return(list(valid = FALSE))
    }
    good <- wt > 0
    wk <- brWorking(family, fam, eta, mu, y, wt)
    mu1 <- wk$mu1
    V <- wk$V
    w <- wk$w
    ok <- wk$ok
    sw <- wk$sw
    rw <- sw * (y - mu) / mu1
    rw[!ok] <- 0
    out <- list(valid = TRUE, rss = sum(rw^2), wmax = if (any(ok)) max(w[ok]) else 0)
    # the dispersion's sum and the deviance at every point (a converged
    # pass's are the fit's); the AIC's sums at the last one only
    if (fam$disp)
      out$q <- sum(wk$q)
    out$dev <- sum(family$dev.resids(y, mu, wt))
    if (!isFALSE(pr$final))
      out$aic <- brAicSums(family, y, mu, wt)
    if (start)
      out$aicData <- brAicData(family, y, mu, wt, if (!is.null(codes) &&
        family$family %in% c("binomial", "poisson")) .Call(.native$glmRows, eta, y, wt, wt,
                                                          codes, TRUE))
    if (!ncol(X))
      return(out)
    Xw <- sw * X
    if (start) {
      # the whole working response, and the start's own linear predictor
      # for a valid point to fall back on
      e <- sw * (eta - off)
      e[!ok] <- 0
      out$sz <- drop(crossprod(Xw, rw + e))
      out$se <- drop(crossprod(Xw, e))
      out$swmu <- sum(w[ok] * mu[ok])
      out$sw <- sum(w[ok])
      if (pr$null) out$G <- crossprod(Xw) else out$R <- brStackR(NULL, Xw)
      out$rows <- n
      out$good <- sum(good)
      out$totals <- c(sum(wt * y), sum(wt * mu), sum(wt))
      if (fam$disp && family$family == "Gamma")
        out$mt <- brWeightTable(wt[good])
      return(out)
    }
    out$G <- crossprod(Xw)
    out$s <- drop(crossprod(Xw, rw))
    moments <- adjusted && isTRUE(pr$moments)
    if ((adjusted && !is.null(pr$Clev)) || newton) {
      mu2 <- mu2fun(eta)
      dV <- fam$dV(mu)
    }
    if (adjusted && !is.null(pr$Clev)) {
      lev <- ok & w > .Machine$double.eps * pr$wmaxLev
      ah <- switch(type, jeffreys = control$a * (2 * mu2 / mu1 - dV * mu1 / V), mu2 / (2 * mu1))
      ah[!lev] <- 0
      r <- if (median) w * (mu1 * dV / (6 * V) - mu2 / (2 * mu1))
      if (median)
        r[!lev] <- 0
      if (moments) {
        # the third moments the adjustment is linear in, as natively
        pk <- brPairs(ncol(X))
        U <- X[, pk[, 1L], drop = FALSE] * X[, pk[, 2L], drop = FALSE]
        out$T <- crossprod(X, (w * ah) * U)
        if (median)
          out$Tr <- crossprod(X, r * U)
      } else {
        XC <- X %*% pr$Clev
        out$A <- drop(crossprod(X, w * rowSums(XC * X) * ah))
        if (median)
          out$medianSums <- colSums(r * XC^3)
      }
    }
    if (newton) {
      dw <- (y - mu) * (mu2 / mu1^2 - dV / V)
      dw[!ok] <- 0
      out$D <- crossprod(Xw, dw * Xw)
    }
    out
  }

  # The same sums natively, for the standard families and links: the
  # linear predictor, its validity and the dispersion's sum in one pass,
  # the rest in another.
  typeCode <- brTypeCode(type)
  nativeSums <- function(pr, X, y, wt, off, beta) {
    # the last point needs no step: no adjustment, no observed information
    last <- !isFALSE(pr$final)
    moments <- adjusted && !last && isTRUE(pr$moments)
    out <- .Call(.native$chunkSums, X, beta, off, y, wt, codes,
                 if (adjusted && !last && !moments) pr$Clev,
                 if (is.null(pr$wmaxLev)) 0 else pr$wmaxLev, typeCode, control$a, newton && !last,
                 fam$disp, moments)
    if (!out$valid)
      return(out)
    out <- out[!vapply(out, is.null, NA)]
    if (!fam$disp)
      out$q <- NULL
    if (last) {
      eta <- off + drop(X %*% beta)
      if (family$family %in% c("binomial", "poisson")) {
        # the deviance and the AIC's sum natively
        rows <- .Call(.native$glmRows, eta, y, wt, wt, codes, TRUE)
        out$dev <- rows$deviance
        out$aic <- rows$aic
      } else {
        mu <- family$linkinv(eta)
        out$dev <- sum(family$dev.resids(y, mu, wt))
        out$aic <- brAicSums(family, y, mu, wt)
      }
    }
    out
  }

  # the models: the one asked for, and its null model for the null deviance
  intercept <- attr(tt0, "intercept") > 0
  # a binomial or Poisson null model without an offset is one covariate
  # pattern, fitted in memory as glm() fits it, from the first pass's totals
  onePattern <- intercept && length(labels) && family$family %in% c("binomial", "poisson") &&
                is.null(offset) && is.null(attr(tt0, "offset"))
  models <- brChunkModels(intercept, length(labels) > 0, onePattern, control$trace)

  # the first pass: starts, aliased columns, the rows and their weights
  sums <- lapply(models, function(m) NULL)
  pass(function(cd) for (k in names(models))
    sums[[k]] <<- add(sums[[k]], chunkSums(models[[k]], cd,
                                           if (identical(models[[k]]$p, 0L)) numeric())))
  S <- sums$main
  counting <- FALSE
  if (dropped > 0)
    message(sprintf("%.0f row%s with %s in a used column left out", dropped,
                    if (dropped > 1) "s" else "", gap))
  if (is.null(S))
    stop(empty, call. = FALSE)
  S$dropped <- dropped
  mt <- if (!fam$disp) NULL else if (!is.null(S[["mt"]])) S[["mt"]]
        else list(m = 1, k = S$good, n = S$good)
  models$main$p <- length(xnames)
  ctx <- list(family = family, fam = fam, control = control, type = type, tol = tol, mt = mt,
              eps = eps, median = median, adjusted = adjusted, newton = newton, xnames = xnames,
              aicData = S$aicData)
  models <- brChunkDrive(models, sums, ctx, onePattern, S$totals, function(active, models) {
    sums <- lapply(models, function(m) NULL)
    # a point found invalid in one chunk needs no more of the pass
    pass(function(cd) for (k in active) if (!isFALSE(sums[[k]]$valid))
      sums[[k]] <<- add(sums[[k]], chunkSums(models[[k]], cd, models[[k]]$cand)))
    sums
  })
  brChunkObject(models, S, mt, ctx, tt, xnames, xlev, contrasts, intercept, passes)
}

# The chunked iteration of the models (the model and, where it needs one,
# its null model) from their first sums S to the end: each round, the sums
# of the models still iterating at their candidate points, from
# passSums(active, models), one pass over the rows.
brChunkDrive <- function(models, S, ctx, onePattern, totals, passSums) {
  for (k in names(models))
    models[[k]] <- brChunkAdvance(models[[k]], S[[k]], ctx)
  if (onePattern)
    models$null <- brChunkPattern(totals, ctx)
  while (!all(vapply(models, function(m) m$done, NA))) {
    active <- names(models)[vapply(models, function(m) !m$done, NA)]
    sums <- passSums(active, models)
    for (k in active)
      models[[k]] <- brChunkAdvance(models[[k]], sums[[k]], ctx)
  }
  models
}

# A column of a chunk by name, numeric.
brColumn <- function(ch, name, what) {
  v <- ch[[name]]
  if (is.null(v))
    stop(sprintf("the %s column '%s' is not in the chunk", what, name), call. = FALSE)
  if (!is.numeric(v) && !is.logical(v))
    stop(sprintf("the %s column '%s' must be numeric", what, name), call. = FALSE)
  as.double(v)
}

# The triangular factor of rbind(R, Z), whose cross-product is theirs, in
# the columns' own order (qr() pivots aliased columns to the end).
brStackR <- function(R, Z) {
  M <- if (is.null(R)) Z else rbind(R, Z)
  if (nrow(M) == 0L)
    return(M)
  q <- qr(M)
  Rn <- qr.R(q)
  Rn[, order(q$pivot), drop = FALSE]
}

# The table of distinct prior weights of two chunks together.
brMergeWeights <- function(a, b) {
  i <- match(b$m, a$m)
  old <- !is.na(i)
  k <- rep_len(a$k, length(a$m))
  k[i[old]] <- k[i[old]] + rep_len(b$k, length(b$m))[old]
  list(m = c(a$m, b$m[!old]), k = c(k, rep_len(b$k, length(b$m))[!old]), n = a$n + b$n)
}

# The levels of the factor and character variables of the model frame:
# those declared, and the others from a first pass.
brChunkLevels <- function(tt, reader, xlev, weights, offset) {
  if (is.null(xlev))
    xlev <- list()
  first <- reader(1L)
  if (is.null(first))
    return(structure(xlev, pass = 0))
  for (col in c(weights, offset))
    if (!col %in% names(first))
      stop(sprintf("column '%s' not in the chunks", col), call. = FALSE)
  missingCols <- setdiff(all.vars(tt), names(first))
  if (length(missingCols))
    stop(sprintf("column%s %s not in the chunks", if (length(missingCols) > 1L) "s" else "",
                 paste(sQuote(missingCols, FALSE), collapse = ", ")), call. = FALSE)
  frame <- function(ch) stats::model.frame(tt, ch, na.action = stats::na.pass)
  mf <- frame(first)
  vars <- names(mf)[-1L]
  discrete <- vars[vapply(vars, function(v) is.factor(mf[[v]]) || is.character(mf[[v]]), NA)]
  need <- setdiff(discrete, names(xlev))
  if (!length(need))
    return(structure(xlev, pass = 0))
  levs <- lapply(need, function(v) character())
  names(levs) <- need
  chars <- vapply(need, function(v) is.character(mf[[v]]), NA)
  i <- 1L
  ch <- first
  repeat {
    if (nrow(ch)) {
      mf <- frame(ch)
      for (v in need) {
        x <- mf[[v]]
        new <- if (is.factor(x)) levels(x) else unique(x[!is.na(x)])
        levs[[v]] <- union(levs[[v]], new)
      }
    }
    i <- i + 1L
    ch <- reader(i)
    if (is.null(ch))
      break
  }
  for (v in need[chars])
    levs[[v]] <- levels(factor(levs[[v]]))
  structure(c(xlev, levs), pass = 1)
}

# What the AIC needs of a chunk, as sums over its rows: the binomial and
# Poisson AIC adds up over rows; the others' need the whole deviance.
brAicSums <- function(family, y, mu, wt) {
  switch(family$family,
    binomial = , poisson = c(family$aic(y, rep(1, length(y)), mu, wt, 0)),
    gaussian = c(length(y), sum(log(wt))),
    Gamma = c(sum(wt), sum(wt * log(mu)), sum(wt * log(y)), sum(wt * y / mu)),
    inverse.gaussian = c(sum(wt), sum(wt * log(y))))
}

# The AIC's sums less what of them depends on the means, where that is the
# deviance alone (NA where it is not: the Gamma family, binomial counts
# that are not whole numbers): the sums at any point are these plus, for
# binomial and Poisson, the deviance there.
# rows: NULL, or the deviance and AIC's sums computed natively.
brAicData <- function(family, y, mu, wt, rows = NULL) {
  fm <- family$family
  if (fm == "binomial") {
    # dbinom() rounds the counts: their log-likelihood is the deviance's
    # only for whole numbers
    my <- wt * y
    if (max(abs(my - round(my)), abs(wt - round(wt))) > 1e-9 * max(1, wt))
      return(NA_real_)
  }
  if (!fm %in% c("binomial", "poisson", "gaussian", "inverse.gaussian"))
    return(NA_real_)
  if (!fm %in% c("binomial", "poisson"))
    return(brAicSums(family, y, mu, wt))
  if (is.null(rows))
    rows <- list(aic = brAicSums(family, y, mu, wt), deviance = sum(family$dev.resids(y, mu, wt)))
  rows$aic - rows$deviance
}

# The family's AIC (without the 2 rank) from the sums and the deviance, as
# glm() computes it from the rows.
brAicFromSums <- function(family, a, dev) {
  switch(family$family,
    binomial = , poisson = a,
    gaussian = a[1L] * (log(dev / a[1L] * 2 * pi) + 1) + 2 - a[2L],
    Gamma = {
      disp <- dev / a[1L]
      k <- 1 / disp
      # sum wt log dgamma(y, k, scale = mu disp)
      ll <- -lgamma(k) * a[1L] - k * (a[2L] + a[1L] * log(disp)) + (k - 1) * a[3L] - a[4L] / disp
      -2 * ll + 2
    },
    inverse.gaussian = a[1L] * (1 + log(dev / a[1L] * 2 * pi)) + 3 * a[2L] + 2)
}

# A model of the chunked fit: the model matrix's columns (null: the
# intercept alone, p = 1, or the offset alone, p = 0).
brChunkModel <- function(null, p, trace) {
  list(null = null, p = p, keep = NULL, trace = trace, done = FALSE, phase = "start",
       cand = NULL, iter = 0, Q = Inf, prevQ = Inf, prevQ2 = Inf, phi = NA_real_, halve = 0,
       grow = 0, final = identical(p, 0L), converged = FALSE)
}

# The null model of one covariate pattern (totals: the sums of w y, of w
# times the starting means, and of w), fitted in memory; it waits to be
# evaluated on the rows, for its deviance, in the next pass.
brChunkPattern <- function(totals, ctx) {
  control <- ctx$control
  control$trace <- FALSE
  d <- list(x = matrix(1, 1L, 1L), y = totals[1L] / totals[3L], weights = totals[3L],
            offset = 0)
  eta <- ctx$family$linkfun(totals[2L] / totals[3L])
  fit <- brFit(d, eta, NULL, ctx$family, ctx$fam, control, ctx$tol, TRUE)
  pr <- brChunkModel(TRUE, 1L, FALSE)
  pr$keep <- 1L
  pr$phase <- "iterate"
  pr$cand <- fit$beta
  pr$final <- TRUE
  pr$iter <- fit$iter
  pr$converged <- fit$converged
  pr
}

# One model's iteration after a pass, on its sums S: the next point to
# evaluate (cand), or done. It follows brIterate(): the first step is the
# start's working response's coefficients, a step is halved while its
# point is invalid or its adjusted score is far larger, and the iteration
# stops on the same scale-free quantities.
brChunkAdvance <- function(pr, S, ctx) {
  control <- ctx$control
  fam <- ctx$fam
  eps <- ctx$eps
  if (pr$p == 0L) {
    # the offset alone: nothing to fit
    pr$final <- list(beta = numeric(), S = S, phi = brChunkPhi(S, ctx, 0L, NA_real_),
                     R = matrix(0, 0, 0))
    pr$done <- TRUE
    pr$converged <- TRUE
    return(pr)
  }
  if (pr$phase == "start") {
    if (pr$null) {
      G <- S$G
      pr$keep <- 1L
    } else {
      R <- S$R
      p <- pr$p
      if (nrow(R) < p)
        R <- rbind(R, matrix(0, p - nrow(R), p))
      q <- qr(R, tol = ctx$tol)
      pr$keep <- sort(q$pivot[seq_len(q$rank)])
      Rk <- R[, pr$keep, drop = FALSE]
      G <- crossprod(Rk)
      S$sz <- S$sz[pr$keep]
      S$se <- S$se[pr$keep]
    }
    pr$p <- length(pr$keep)
    if (pr$p == 0L)
      stop("the weighted model matrix has rank 0 at the start", call. = FALSE)
    Rc <- brChol(G)
    C <- chol2inv(Rc)
    b <- drop(C %*% S$sz)
    pr$Clev <- C
    pr$wmaxLev <- S$wmax
    pr$iter <- 1
    pr$Q <- Inf
    pr$fallback <- list(proj = drop(C %*% S$se), swmu = S$swmu, sw = S$sw)
    if (pr$trace)
      cat(sprintf("iteration %.0f: adjusted score %.4g, largest change %.4g\n", 1, Inf,
                  max(abs(b))))
    pr$beta <- numeric(length(b))
    pr$step <- b
    pr$target <- b
    pr$cand <- b
    pr$phase <- "first"
    pr$final <- control$maxit <= 1
    return(pr)
  }
  if (!S$valid) {
    if (pr$phase == "first") {
      # the start's own projection onto the columns, then a constant mean
      pr$phase <- "projection"
      pr$cand <- pr$fallback$proj
      return(pr)
    }
    if (pr$phase == "projection") {
      j <- if (pr$null) 1L else match("(Intercept)", ctx$xnames[pr$keep])
      if (is.null(j) || is.na(j) || !(pr$fallback$sw > 0))
        brNoValidStart()
      b <- numeric(pr$p)
      b[j] <- ctx$family$linkfun(pr$fallback$swmu / pr$fallback$sw)
      pr$phase <- "constant"
      pr$cand <- b
      return(pr)
    }
    if (pr$phase == "constant")
      brNoValidStart()
    pr$halve <- pr$halve + 1
    if (pr$halve > 60)
      stop(sprintf(paste("no valid step from iteration %.0f: every step leaves the family's",
                         "range; try other starting values"), pr$iter), call. = FALSE)
    pr$step <- pr$step / 2
    pr$cand <- pr$beta + pr$step
    return(pr)
  }
  if (pr$phase %in% c("projection", "constant")) {
    # a valid point to halve from, toward the first estimate
    pr$beta <- pr$cand
    pr$step <- (pr$target - pr$beta) / 2
    pr$cand <- pr$beta + pr$step
    pr$phase <- "iterate"
    return(pr)
  }
  st <- brChunkState(pr, S, ctx)
  if (!isFALSE(pr$final)) {
    pr$final <- list(beta = pr$cand, S = S, phi = st$phi, R = st$R)
    pr$done <- TRUE
    return(pr)
  }
  # far larger adjusted score than at the last iterate: a few halvings more
  Qn <- if (is.finite(pr$Q)) brChunkSize(st, st$step)$Q else NA
  if (!is.na(Qn) && Qn > 1e3 * pr$Q && pr$grow < 30) {
    pr$grow <- pr$grow + 1
    pr$step <- pr$step / 2
    pr$cand <- pr$beta + pr$step
    return(pr)
  }
  pr$prevQ2 <- pr$prevQ
  pr$prevQ <- pr$Q
  beta <- pr$cand
  pr$beta <- beta
  pr$phi <- st$phi
  pr$Clev <- st$C
  pr$wmaxLev <- S$wmax
  pr$phase <- "iterate"
  pr$iter <- pr$iter + 1
  step <- st$step
  sz <- brChunkSize(st, step)
  Q <- sz$Q
  if (!is.null(st$newton) && is.finite(Q) && Q <= 1)
    step <- st$newton
  prevQ <- pr$prevQ
  prevQ2 <- pr$prevQ2
  # as brIterate stops, except that a rise of the adjusted score once at
  # most epsilon is taken for rounding only when it does not fall over two
  # iterations: with the leverages one iteration behind, the approach to
  # the estimate can rise once on its way
  rho <- sqrt(max(if (prevQ > 0 && is.finite(prevQ)) Q / prevQ else Inf,
                  if (prevQ2 > 0 && is.finite(prevQ2)) prevQ / prevQ2 else Inf))
  converged <- if (is.na(Q)) all(abs(step) <= eps * (abs(beta) + eps))
               else Q <= eps^2 || (rho < 0.5 && Q * (rho / (1 - rho))^2 <= eps^2) ||
                    (Q <= eps && Q >= prevQ && prevQ >= prevQ2) ||
                    isTRUE(sz$ratio <= (64 * .Machine$double.eps)^2)
  # the lagged leverages slowing the iteration (the adjusted score falling
  # by less than a tenth in a pass): from the next pass on, each adds up
  # the third moments that give the leverages of its own information, at
  # p^3 / 2 products a row, as many as the fit in memory then needs
  if (ctx$adjusted && !isTRUE(pr$moments) && pr$p <= 12 && is.finite(prevQ) && prevQ > 0 &&
      isTRUE(Q > 0.01 * prevQ))
    pr$moments <- TRUE
  pr$Q <- Q
  pr$converged <- isTRUE(converged)
  if (pr$trace)
    cat(sprintf("iteration %.0f: adjusted score %.4g, largest change %.4g\n", pr$iter,
                sqrt(Q), max(abs(step))))
  pr$step <- step
  pr$cand <- beta + step
  pr$halve <- 0
  pr$grow <- 0
  pr$final <- pr$converged || pr$iter >= control$maxit
  if (pr$converged && !is.null(S[["dev"]]) && length(ctx$aicData) && !anyNA(ctx$aicData))
    pr <- brChunkSettle(pr, S, st, ctx)
  pr
}

# A converged pass needs no pass of its own at the estimate beta + step: the
# deviance there is the pass's to second order in the step (which is within
# the tolerance), the AIC's sums follow from it, and the information is the
# pass's, as the fit in memory reports it.
brChunkSettle <- function(pr, S, st, ctx) {
  step <- pr$step
  H <- if (is.null(S[["D"]])) S$G else S$G - S$D
  ddev <- -2 * sum(S$s * step) + sum(step * drop(H %*% step))
  S$dev <- S$dev + ddev
  if (!is.null(S[["q"]]))
    S$q <- S$q + ddev
  S$aic <- if (ctx$family$family %in% c("binomial", "poisson")) ctx$aicData + S$dev
           else ctx$aicData
  pr$final <- list(beta = pr$cand, S = S, phi = brChunkPhi(S, ctx, pr$p, st$phi), R = st$R)
  pr$done <- TRUE
  pr
}

# The pairs k <= l of p columns, column by column of the upper triangle.
brPairs <- function(p) which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)

brNoValidStart <- function() {
  stop("no valid set of coefficients has been found: please supply starting values",
       call. = FALSE)
}

brChol <- function(G) {
  R <- tryCatch(chol(G), error = function(e) NULL)
  if (is.null(R))
    stop("the weighted model matrix became rank deficient during the iteration", call. = FALSE)
  R
}

brChunkPhi <- function(S, ctx, p, start) {
  if (!ctx$fam$disp) 1
  else brPhiSolve(ctx$fam, S$q, ctx$mt, p, ctx$type, ctx$control$a, start)
}

# The state at an evaluated point: the dispersion there, the information's
# factor, and the step F^-1 (U + A) (with the observed information's, for
# Newton's step near the estimate, where the link is not canonical).
brChunkState <- function(pr, S, ctx) {
  phi <- brChunkPhi(S, ctx, pr$p, pr$phi)
  # the adjustment is proportional to the dispersion; none is left without one
  phiA <- if (is.finite(phi)) phi else 0
  R <- brChol(S$G)
  C <- chol2inv(R)
  rhs <- S$s
  A <- S[["A"]]
  med <- S[["medianSums"]]
  Cmed <- pr$Clev
  if (!is.null(S[["T"]])) {
    # the adjustment with this point's own leverages, from its third moments
    pk <- brPairs(pr$p)
    twice <- ifelse(pk[, 1L] == pk[, 2L], 1, 2)
    A <- drop(S$T %*% (C[pk] * twice))
    if (!is.null(S[["Tr"]]))
      med <- colSums(C * (S$Tr %*% (C[pk[, 1L], , drop = FALSE] * C[pk[, 2L], , drop = FALSE] *
                                      twice)))
    Cmed <- C
  }
  if (!is.null(A))
    rhs <- rhs + phiA * A
  step <- drop(C %*% rhs)
  if (!is.null(med))
    step <- step + phiA * med / diag(Cmed)
  newton <- NULL
  if (!is.null(S[["D"]])) {
    Ro <- tryCatch(chol(S$G - S$D), error = function(e) NULL)
    if (!is.null(Ro))
      newton <- drop(chol2inv(Ro) %*% (S$G %*% step))
  }
  list(phi = phi, R = R, C = C, step = step, newton = newton, rss = S$rss)
}

# (U + A)' F^-1 (U + A) of the step d, and its ratio to the squared working
# residual, as brIterate measures them
brChunkSize <- function(st, d) {
  rd <- norm2(drop(st$R %*% d))
  list(Q = if (is.finite(st$phi) && st$phi > 0) rd^2 / st$phi else NA_real_,
       ratio = rd^2 / st$rss)
}

# The glm-like object of a chunked fit: what summary(), vcov(), predict(),
# logLik() and AIC() read, without the rows.
brChunkObject <- function(models, S0, mt, ctx, tt, xnames, xlev, contrasts, intercept, passes) {
  family <- ctx$family
  main <- models$main
  fin <- main$final
  nvars <- length(xnames)
  keep <- main$keep
  rank <- length(keep)
  if (is.null(keep))
    keep <- integer()
  coef <- rep(NA_real_, nvars)
  names(coef) <- xnames
  coef[keep] <- fin$beta
  dev <- fin$S$dev
  nulldev <- if (is.null(models$null)) dev else models$null$final$S$dev
  aic <- brAicFromSums(family, fin$S$aic, dev) + 2 * rank
  ord <- c(keep, setdiff(seq_len(nvars), keep))
  qrm <- matrix(0, nvars, nvars)
  if (rank)
    qrm[seq_len(rank), seq_len(rank)] <- fin$R
  dimnames(qrm) <- list(xnames[ord], xnames[ord])
  qrx <- structure(list(qr = qrm, rank = rank, qraux = numeric(nvars), pivot = ord,
                        tol = ctx$tol), class = "qr")
  n.ok <- S0$good
  xl <- xlev[names(xlev) %in% names(attr(tt, "dataClasses"))]
  out <- list(coefficients = coef, residuals = numeric(), fitted.values = numeric(),
              effects = NULL, R = qrm, rank = rank, qr = qrx, family = family,
              linear.predictors = numeric(), deviance = dev, aic = aic, null.deviance = nulldev,
              iter = as.integer(main$iter), weights = numeric(), prior.weights = numeric(),
              df.residual = n.ok - rank, df.null = n.ok - as.integer(intercept),
              y = numeric(), converged = main$converged, boundary = FALSE, type = ctx$type,
              control = ctx$control, terms = tt, xlevels = if (length(xl)) xl else list(),
              contrasts = contrasts, rows = S0$rows, omitted = S0$dropped, passes = passes,
              null.iter = if (!is.null(models$null)) as.integer(models$null$iter))
  if (ctx$fam$disp)
    out$dispersion <- fin$phi
  if (!main$converged)
    warning("biasReducedChunks: algorithm did not converge", call. = FALSE)
  if (!is.null(models$null) && !models$null$converged)
    warning("biasReducedChunks: fitting to calculate the null deviance did not converge -- ",
            "increase 'maxit'?", call. = FALSE)
  class(out) <- c("biasReducedChunks", "biasReducedFit", "glm", "lm")
  out
}

#' @export
nobs.biasReducedChunks <- function(object, ...) object$df.residual + object$rank

#' @export
logLik.biasReducedChunks <- function(object, ...) {
  val <- NextMethod()
  attr(val, "nobs") <- nobs(object)
  val
}

#' @export
summary.biasReducedChunks <- function(object, ...) {
  obj <- object
  class(obj) <- setdiff(class(obj), c("biasReducedDB", "biasReducedChunks"))
  s <- summary.biasReducedFit(obj, ...)
  s$deviance.resid <- NULL
  s$rows <- object$rows
  s$passes <- object$passes
  class(s) <- c("summary.biasReducedChunks", class(s))
  s
}

#' @export
print.summary.biasReducedChunks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA", ...)
  cat("\n(Dispersion parameter for ", x$family$family, " family taken to be ",
      format(x$dispersion), ")\n\n",
      apply(cbind(paste(format(c("Null", "Residual"), justify = "right"), "deviance:"),
                  format(unlist(x[c("null.deviance", "deviance")]), digits = max(5L, digits + 1L)),
                  " on", format(unlist(x[c("df.null", "df.residual")])), " degrees of freedom\n"),
            1L, paste, collapse = " "), sep = "")
  cat("AIC: ", format(x$aic, digits = max(4L, digits + 1L)), "\n", sep = "")
  cat("Iterations:", x$iter, "\n")
  cat("Type of estimator:", x$type, "\n")
  cat("Fitted in", x$passes, "passes over", x$rows, "rows\n")
  invisible(x)
}

#' @export
print.biasReducedChunks <- function(x, ...) {
  NextMethod()
  cat("Fitted in", x$passes, "passes over", x$rows, "rows\n")
  invisible(x)
}

#' @export
confint.biasReducedChunks <- function(object, parm, level = 0.95, method = NULL, ...) {
  if (!is.null(method) && !identical(method, "wald"))
    stop(sprintf(paste("method = \"%s\" is not available for a fit by chunks: profiles refit",
                       "on the rows; use Wald intervals"), method), call. = FALSE)
  if (is.null(method))
    message("Wald intervals: the profiles of a fit by chunks would refit on the rows")
  stats::confint.default(object, parm, level, ...)
}

#' @export
anova.biasReducedChunks <- function(object, ...) brNoRows("anova")

#' @export
drop1.biasReducedChunks <- function(object, ...) brNoRows("drop1")

#' @export
add1.biasReducedChunks <- function(object, ...) brNoRows("add1")

brNoRows <- function(what) {
  stop(sprintf("%s() of a fit by chunks is not available: its other models would need the rows",
               what), call. = FALSE)
}

# The chunked iteration's models: the one asked for (with `labels`, terms
# besides the intercept), and the null model its null deviance needs, unless
# that is one covariate pattern (onePattern) or the model itself.
brChunkModels <- function(intercept, labels, onePattern, trace) {
  models <- list(main = brChunkModel(FALSE, if (intercept || labels) NA else 0L, trace))
  if (intercept && labels && !onePattern)
    models$null <- brChunkModel(TRUE, 1L, FALSE)
  else if (!intercept)
    models$null <- brChunkModel(TRUE, 0L, FALSE)
  models
}
