# The quasi-Fisher scoring that every bias-reduced fit runs: on the rows or
# on their covariate patterns, for the model and for its null model.

# What an iteration needs at eta (mu its mean): the working weights w (sw
# their roots, 0 for rows left out), the rows whose leverage is more than
# rounding noise, and for the dispersion q, the part of -2 l that
# multiplies 1 / phi (the deviance contribution, plus 2 m_i for Gamma).
brWorking <- function(family, fam, eta, mu, y, weights) {
  good <- weights > 0
  mu1 <- family$mu.eta(eta)
  V <- family$variance(mu)
  w <- weights * mu1^2 / V
  ok <- good & w > 0 & is.finite(w)
  sw <- sqrt(w)
  sw[!ok] <- 0
  list(mu = mu, mu1 = mu1, V = V, w = w, ok = ok, sw = sw,
       lev = ok & w > .Machine$double.eps * max(w[ok]),
       q = if (fam$disp) family$dev.resids(y, mu, weights)[good] + fam$shift * weights[good])
}

# Whether eta and its mean mu lie where the family is defined, as glm.fit()
# asks of every iterate.
brValid <- function(family, eta, mu) {
  all(is.finite(eta)) && all(is.finite(mu)) && family$valideta(eta) && family$validmu(mu)
}

# The quasi-Fisher scoring of one type (Kosmidis and Firth, 2009): theta <-
# theta + F^-1 (U + A), with U the score, A the type's adjustment and F the
# Fisher information. eta is the start; beta NULL means that the first
# iteration starts from eta alone.
#
# The dispersion is solved at each iterate's means, so that the joint
# iteration converges as fast as the coefficients alone. Each step is taken
# whole unless the new point is invalid (halved until it is not) or its
# adjusted score has grown by a large factor (halved a few times). The
# iteration stops on a scale-free quantity: the adjusted score in the metric
# of the inverse information, (U + A)' F^-1 (U + A) = ||R step||^2 / phi,
# at most epsilon^2, or small enough that, at the contraction of the last
# two iterations, the distance left after the step is; or when rounding
# stops it: once at most epsilon, it no longer falls, or it is within
# rounding of the working residual (weights of 1e300 make a chi-squared of
# that size), or, with a dispersion, the step moves the weighted linear
# predictor by no more than rounding (an exact fit's dispersion is noise).
# Where no dispersion measures
# it (none left, or a perfect fit), the iteration stops when every change is
# within epsilon of its coefficient.
#
# With `fixed` (indices of coefficients, which beta holds at their values),
# the other coefficients solve their components of the model's adjusted
# score, the fixed ones staying put: each step is the whole step projected
# onto the free coefficients in the information's metric (by the
# partitioned inverse of the information), and `stat` is the adjusted
# score's quadratic
# form (U + A)' F^-1 (U + A) at the solution, where only the fixed
# components are left: the adjusted score statistic of the fixed values.
# penalty: NULL, or the power a of the penalised likelihood l + a log|F|
# that each step must not lower (returned at the estimate as $lstar),
# where the fit maximises one. scratch: that of an earlier fit (returned as
# $scratch), reused when it has as many rows.
#
# Fits with the native step run the iteration itself natively (brLoop,
# the same steps and rules), without a trace: from the start, or where R
# must take the first step, from the point after it.
brIterate <- function(x, y, weights, offset, eta, beta, family, fam, control, tol, type,
                      singular.ok, fixed = NULL, penalty = NULL, scratch = NULL) {
  codes <- fam$codes
  if (!is.null(codes) && is.null(beta) && is.null(fixed) && !control$trace &&
      (!fam$disp || is.null(penalty)) && ncol(x) > 0L && nrow(x) >= ncol(x)) {
    # the whole iteration natively, the first from eta alone (which checks
    # the start as below), before the R iteration's frame is made; NULL
    # leaves to R a first state whose columns are not of full rank, or a
    # first step to halve from a fallback start
    if (!.Call(.native$brIdentical, scratch$n, nrow(x)))
      scratch <- brLoopScratch(nrow(x))
    res <- brNativeLoop(x, asDouble(y), asDouble(weights), asDouble(offset), codes,
                        brTypeCode(type), control,
                        NULL, asDouble(eta), 0, tol, !brCanonical(codes), NULL, penalty, scratch,
                        if (fam$disp) brWeightTable(weights[weights > 0]), NA_real_,
                        seq_len(ncol(x)))
    if (!is.null(res))
      return(res)
  }
  good <- weights > 0
  mt <- if (fam$disp) brWeightTable(weights[good])
  keep <- NULL
  xk <- x
  eps <- control$epsilon
  median <- type == "median"
  adjusted <- type != "ML" && ncol(x) > 0
  # the native step's type and doubles
  yd <- asDouble(y)
  wd <- asDouble(weights)
  od <- asDouble(offset)
  typeCode <- brTypeCode(type)
  mu2fun <- if (ncol(x) == 0) NULL
            else if (!is.null(fam$codes)) function(e) linkMuSecond(knownLinks[fam$codes[2L]], e)
            else muSecondFun(family, eta)
  # With a canonical link, mu'' / mu'^2 = V' / V: the observed information
  # is the expected one, and Fisher scoring is Newton's method
  codes <- if (ncol(x) > 0) fam$codes
  if (!is.null(codes) && !identical(scratch$n, nrow(x)))
    scratch <- list(n = nrow(x), ptr = .Call(.native$brFamilyScratch, nrow(x)))
  # l + a log|F| at a state's eta (phi, and R with R'R = X'WX)
  lstar <- function(eta, phi, R)
    brLstar(family, fam, yd, wd, penalty, ncol(xk), eta, phi, R)
  merit <- if (!is.null(penalty)) function(st) lstar(st$eta, st$phi, st$qr$R)
  # (the penalised likelihood of a family with a dispersion is R's)
  nativeLoop <- !is.null(codes) && !control$trace && (!fam$disp || is.null(penalty))
  # the rest of the iteration natively from beta at eta after `iter`
  # iterations, the dispersion solved from phi (NULL where the weighted
  # columns are not of full rank at beta)
  loop <- function(beta, eta, iter, phi = NA_real_) {
    res <- brNativeLoop(xk, yd, wd, od, codes, typeCode, control, beta, eta, iter, tol, newton,
                        fixed, penalty, scratch, mt, phi,
                        if (is.null(keep)) seq_len(ncol(x)) else keep)
    if (!is.null(res) && is.null(keep))
      keep <<- res$keep
    res
  }
  newton <- ncol(x) > 0 && is.null(fixed) && if (!is.null(codes)) !brCanonical(codes) else {
    e <- c(eta[seq_len(min(length(eta), 50L))], linkProbes)
    m <- family$linkinv(e)
    !isTRUE(sameValues(mu2fun(e) / family$mu.eta(e)^2, fam$dV(m) / family$variance(m)))
  }

  # The state at eta (mu its mean): working quantities, the dispersion, and
  # the step (or, with `full`, the coefficients of the whole working
  # response).
  evaluate <- function(eta, mu, full, phiStart, qsum = NULL) {
    if (!is.null(qsum)) {
      st <- evaluateNative(eta, qsum, phiStart, full)
      if (!is.null(st))
        return(st)
      mu <- family$linkinv(eta)
    }
    wk <- brWorking(family, fam, eta, mu, y, weights)
    p <- if (is.null(keep)) ncol(x) else length(keep)
    phi <- if (fam$disp) brPhiSolve(fam, wk$q, mt, p, type, control$a, phiStart) else 1
    # without a dispersion (none left, or a perfect fit) the adjustment,
    # which is proportional to it, vanishes
    phiA <- if (is.finite(phi)) phi else 0
    mu1 <- wk$mu1
    rw <- wk$sw * (y - mu) / mu1
    rw[!wk$ok] <- 0
    t <- if (full) rw + wk$sw * (eta - offset) else rw
    # whole vectors, zeroed where the leverage is noise: cheaper than subsets
    vm <- NULL
    ah <- numeric(nrow(x))
    if (adjusted || newton) {
      mu2 <- mu2fun(eta)
      dV <- fam$dV(mu)
    }
    if (adjusted) {
      sw <- wk$sw
      ah <- phiA * switch(type,
        jeffreys = control$a * (2 * mu2 / mu1 - dV * mu1 / wk$V),
        mu2 / (2 * mu1)) / sw
      ah[!wk$lev] <- 0
      if (median) {
        vm <- phiA * (mu1 * dV / (6 * wk$V) - mu2 / (2 * mu1)) / sw
        vm[!wk$lev] <- 0
      }
    }
    # what the observed information lacks of the expected, row by row, for
    # the Newton step that a non-canonical link needs near the estimate
    dw <- NULL
    if (newton && !full) {
      dw <- (y - mu) * (mu2 / mu1^2 - dV / wk$V)
      dw[!wk$ok] <- 0
    }
    res <- if (!is.null(keep) || nrow(x) >= ncol(x))
      .Call(.native$brStep, xk, wk$sw, t, ah, vm, tol, dw, FALSE)
    if (is.null(keep)) {
      # aliased columns, once, from the weights at the start, as glm.fit()
      # finds them (the first state is always of the whole working response)
      keep <<- if (is.null(res)) brAliased(x, wk$sw, tol, singular.ok) else seq_len(ncol(x))
      if (length(keep) < ncol(x)) {
        xk <<- x[, keep, drop = FALSE]
        res <- .Call(.native$brStep, xk, wk$sw, t, ah, vm, tol, dw, FALSE)
      }
    }
    state(res, full, wk, phi, eta, norm2(rw))
  }
  # a state from the step's result: its coefficients (or step), the step's
  # factor, and what the stopping rules and the glm object read
  state <- function(res, full, wk, phi, eta, resid) {
    if (is.null(res))
      stop("the weighted model matrix became rank deficient during the iteration",
           call. = FALSE)
    b <- res$coefficients
    if (!all(is.finite(b)))
      stop("non-finite estimates: try other starting values", call. = FALSE)
    list(coef = b, newton = res$newton, full = full, wk = wk, phi = phi, qr = res, p = length(b),
         eta = eta, resid = resid, Ri = if (!is.null(fixed)) backsolve(res$R, diag(length(b))))
  }
  # The same state from the native step, for the standard families: one pass
  # over the rows for the working quantities, the adjustment and the step,
  # in scratch of the fit's own (the working weights stay there: the glm
  # object takes those of the last state anew). A first state whose columns
  # are not of full rank (NULL) is left to R, which finds the aliased ones.
  evaluateNative <- function(eta, qsum, phiStart, full) {
    p <- if (is.null(keep)) ncol(x) else length(keep)
    phi <- if (!fam$disp) 1 else brPhiSolve(fam, qsum, mt, p, type, control$a, phiStart)
    nat <- .Call(.native$brFamilyStep, xk, yd, wd, eta, od, codes, typeCode, control$a,
                 if (adjusted && is.finite(phi)) phi else 0, full, newton && !full, tol, FALSE,
                 scratch$ptr)
    if (is.null(keep)) {
      if (is.null(nat$step))
        return(NULL)
      keep <<- seq_len(ncol(x))
    }
    state(nat$step, full, list(), phi, eta, nat$resid)
  }
  # (U + A)' F^-1 (U + A) for the step d from a state, ||R d||^2 / phi (NA
  # without a dispersion to measure it in), and its ratio to the squared
  # working residual, which bounds what rounding lets it reach
  size <- function(st, d) {
    rd <- norm2(drop(st$qr$R %*% d))
    list(Q = if (is.finite(st$phi) && st$phi > 0) rd^2 / st$phi else NA_real_,
         ratio = (rd / st$resid)^2, rd = rd)
  }
  # the step of the free coefficients alone, F_ff^-1 (U + A)_f with U + A =
  # F d: by the partitioned inverse C = F^-1 (up to the dispersion), that is
  # d - C_.J C_JJ^-1 d_J, which is 0 on J
  project <- function(st, d) {
    if (is.null(fixed))
      return(d)
    CJ <- tcrossprod(st$Ri, st$Ri[fixed, , drop = FALSE])
    d <- d - if (length(fixed) == 1L) CJ[, 1L] * (d[fixed] / CJ[fixed, 1L])
             else drop(CJ %*% solve(CJ[fixed, , drop = FALSE], d[fixed]))
    d[fixed] <- 0
    d
  }
  # beta + step, the step halved while its point is outside the family's
  # range. From eta alone (first, the state there), an invalid first
  # estimate falls back on a valid point to halve from: the start's own
  # projection onto the columns, or else a constant mean, the start's
  # weighted average (with a constant column).
  move <- function(beta, step, iter, first = NULL) {
    for (k in 0:60) {
      new <- beta + step
      if (!is.null(codes)) {
        # natively: the linear predictor, its validity and the dispersion's sum
        pt <- .Call(.native$brFamilyEta, xk, new, od, yd, wd, codes, fam$disp)
        if (pt$valid)
          return(list(beta = new, eta = pt$eta, qsum = pt$qsum, step = step))
      } else {
        eta <- offset + drop(xk %*% new)
        mu <- family$linkinv(eta)
        if (brValid(family, eta, mu))
          return(list(beta = new, eta = eta, mu = mu, step = step))
      }
      if (!is.null(first)) {
        if (is.null(first$wk$sw))
          first$wk <- brWorking(family, fam, first$eta, family$linkinv(first$eta), y, weights)
        beta <- brFallbackStart(first, xk, offset, family, tol)
        if (is.null(beta))
          stop("no valid set of coefficients has been found: please supply starting values",
               call. = FALSE)
        step <- new - beta
        first <- NULL
      }
      step <- step / 2
    }
    stop(sprintf(paste("no valid step from iteration %.0f: every step leaves the family's",
                       "range; try other starting values"), iter), call. = FALSE)
  }

  if (ncol(x) == 0L) {
    # no coefficients: the linear predictor is the offset, whatever the start
    eta <- asDouble(offset)
    phi <- if (fam$disp) brPhiSolve(fam, brWorking(family, fam, eta, family$linkinv(eta), y,
                                                   weights)$q, mt, 0, type, control$a)
    return(list(beta = numeric(), phi = phi, eta = eta, iter = 0L, converged = TRUE,
                keep = integer(), last = NULL))
  }
  # natively where the first state can be, with the start's validity and its
  # dispersion sum from one pass
  native <- !is.null(codes) && nrow(x) >= ncol(x)
  eta <- asDouble(eta)
  pt <- if (native) .Call(.native$brFamilyEta, x, NULL, eta, yd, wd, codes, fam$disp)
  mu <- if (!native) family$linkinv(eta)
  if (if (native) !pt$valid else !brValid(family, eta, mu))
    stop("cannot find valid starting values: please specify some", call. = FALSE)
  if (native && nativeLoop && !is.null(beta) && length(beta) == ncol(x)) {
    res <- loop(asDouble(beta), eta, 0)
    if (!is.null(res))
      return(res)
  }
  st <- evaluate(eta, mu, TRUE, NA_real_, pt$qsum)
  if (!is.null(beta) && length(keep) < length(beta))
    beta <- NULL
  iter <- 0
  converged <- FALSE
  prevQ <- prevQ2 <- Inf
  stat <- NA_real_
  prevStep <- prevBeta <- NULL
  repeat {
    iter <- iter + 1
    last <- st
    first <- is.null(beta)
    # the step before acceleration, where it was accelerated
    plain <- NULL
    if (first) {
      # the first iteration from eta alone: its coefficients are the start
      step <- st$coef
      beta <- numeric(length(step))
      Q <- Inf
    } else {
      step <- if (st$full) st$coef - beta else st$coef
      if (!is.null(fixed)) {
        stat <- size(st, step)$Q
        step <- project(st, step)
      }
      sz <- size(st, step)
      if (!is.null(fixed)) {
        # far from the estimate the adjustment dominates and scoring
        # contracts slowly: one-step Anderson acceleration (a secant step
        # on beta + step); the step before it measures the residual
        acc <- step
        if (!is.null(prevStep)) {
          Rdd <- drop(st$qr$R %*% (step - prevStep))
          g <- sum(drop(st$qr$R %*% step) * Rdd) / sum(Rdd^2)
          if (is.finite(g)) {
            acc <- step - g * (beta - prevBeta + step - prevStep)
            plain <- step
          }
        }
        prevStep <- step
        prevBeta <- beta
        step <- acc
      }
      Q <- sz$Q
      # within a standard error or so, Newton's step on the observed
      # information, when that is positive definite: it converges as fast as
      # the adjustment lets it, where Fisher scoring converges linearly
      if (!is.null(st$newton) && is.finite(Q) && Q <= 1) {
        step <- st$newton
        plain <- NULL
      }
      # the contraction of the last two iterations: the distance left after
      # this step is about rho / (1 - rho) times the step
      rho <- sqrt(max(if (prevQ > 0 && is.finite(prevQ)) Q / prevQ else Inf,
                      if (prevQ2 > 0 && is.finite(prevQ2)) prevQ / prevQ2 else Inf))
      converged <- if (is.na(Q)) all(abs(step) <= eps * (abs(beta) + eps))
                   else Q <= eps^2 || (rho < 0.5 && Q * (rho / (1 - rho))^2 <= eps^2) ||
                        (Q <= eps && Q >= prevQ) || sz$ratio <= (64 * .Machine$double.eps)^2 ||
                        # with a dispersion (an exact fit's is noise), a
                        # step within rounding of the weighted linear predictor
                        (fam$disp &&
                         sz$rd <= 64 * .Machine$double.eps * norm2(drop(st$qr$R %*% beta)))
    }
    if (control$trace)
      cat(sprintf("iteration %.0f: adjusted score %.4g, largest change %.4g\n", iter,
                  sqrt(Q), max(abs(step))))
    mv <- move(beta, step, iter, if (first) st)
    if (converged || iter >= control$maxit)
      break
    if (nativeLoop) {
      res <- loop(mv$beta, mv$eta, iter, st$phi)
      if (is.null(res))
        stop("the weighted model matrix became rank deficient during the iteration",
             call. = FALSE)
      return(res)
    }
    stNew <- evaluate(mv$eta, mv$mu, FALSE, st$phi, mv$qsum)
    # far larger adjusted score than here, or with `merit` a lower value of
    # what the fit maximises: a few halvings more
    # each state's merit once: the new state's is the next iteration's own
    here <- if (!is.null(merit)) if (is.null(st$merit)) merit(st) else st$merit
    for (k in seq_len(30)) {
      Qn <- if (is.finite(Q)) size(stNew, project(stNew, stNew$coef))$Q else NA
      if (!is.null(merit))
        stNew$merit <- merit(stNew)
      worse <- !is.null(merit) && !isTRUE(stNew$merit >= here - 1e-12 * abs(here))
      if (!worse && (is.na(Qn) || Qn <= 1e3 * Q))
        break
      # an accelerated step that fails is no direction to halve along: the
      # plain step instead, which ascends
      mv <- move(beta, if (k == 1L && !is.null(plain)) plain else mv$step / 2, iter)
      stNew <- evaluate(mv$eta, mv$mu, FALSE, st$phi, mv$qsum)
    }
    prevQ2 <- prevQ
    prevQ <- Q
    beta <- mv$beta
    st <- stNew
  }
  beta <- mv$beta
  eta <- mv$eta
  phi <- NULL
  if (fam$disp) {
    # the dispersion at the final means
    q <- if (is.null(mv$qsum)) brWorking(family, fam, eta, mv$mu, y, weights)$q else mv$qsum
    phi <- brPhiSolve(fam, q, mt, length(keep), type, control$a, last$phi)
  }
  if (iter <= .Machine$integer.max)
    iter <- as.integer(iter)
  wk <- if (is.null(last$wk$w)) .Call(.native$brFamilyWeights, last$eta, wd, codes) else last$wk
  list(beta = beta, phi = phi, eta = eta, iter = iter, converged = converged, keep = keep,
       last = list(qr = last$qr, w = wk$w, ok = wk$ok), scratch = scratch,
       lstar = if (!is.null(penalty)) lstar(eta, phi, last$qr$R),
       stat = if (!is.null(fixed)) stat)
}

# Scratch for a native loop of n rows (list(n, ptr)). Every native call
# writes the blocks it reads, and runs no R code meanwhile, so fits of up
# to a few thousand rows share one, and null models on one pattern
# another: the many small fits of a session do not each allocate theirs
# (and a large one is not kept).
brLoopScratch <- function(n) {
  slot <- if (n == 1L) "one" else "rows"
  s <- loopScratch[[slot]]
  if (!is.null(s) && s$n == n)
    return(s)
  s <- list(n = n, ptr = .Call(.native$brFamilyScratch, n))
  if (n <= 4096L)
    loopScratch[[slot]] <- s
  s
}
loopScratch <- new.env(parent = emptyenv())

# A valid coefficient vector near the start st (from eta alone): the
# start's projection onto the columns xk, or a constant mean at the start's
# weighted average; NULL when neither is valid.
brFallbackStart <- function(st, xk, offset, family, tol) {
  valid <- function(b) {
    eta <- offset + drop(xk %*% b)
    all(is.finite(b)) && brValid(family, eta, family$linkinv(eta))
  }
  sw <- st$wk$sw
  t <- sw * (st$eta - offset)
  t[!st$wk$ok] <- 0
  b <- .Call(.native$brStep, xk, sw, t, NULL, NULL, tol, NULL, FALSE)$coefficients
  if (valid(b))
    return(b)
  j <- which(apply(xk, 2L, function(v) v[1L] != 0 && all(v == v[1L])))[1L]
  if (is.na(j))
    return(NULL)
  w <- st$wk$w
  b <- numeric(ncol(xk))
  b[j] <- family$linkfun(sum(w * st$wk$mu) / sum(w)) / xk[1L, j]
  if (valid(b)) b
}

# ||v||, scaled so that it neither overflows nor underflows
norm2 <- function(v) {
  s <- max(abs(v), 0)
  if (s == 0 || !is.finite(s)) s else s * sqrt(sum((v / s)^2))
}

# The columns that LINPACK's limited pivoting keeps, with glm.fit()'s tolerance.
brAliased <- function(x, sw, tol, singular.ok) {
  q <- qr(sw * x, tol = tol)
  if (q$rank < ncol(x) && !singular.ok)
    stop("singular fit encountered", call. = FALSE)
  sort(q$pivot[seq_len(q$rank)])
}

# One step from the maximum-likelihood fit: minus its first-order bias, for
# the coefficients and the dispersion.
brCorrect <- function(ml, xk, y, weights, offset, family, fam, tol) {
  p <- ncol(xk)
  eta <- ml$eta
  good <- weights > 0
  wk <- brWorking(family, fam, eta, family$linkinv(eta), y, weights)
  lev <- wk$lev
  sw <- wk$sw
  phi <- if (fam$disp) ml$phi else 1
  if (p > 0 && is.finite(phi)) {
    ah <- numeric(length(eta))
    ah[lev] <- phi * muSecond(family, eta[lev], wk$mu1[lev]) / (2 * wk$mu1[lev] * sw[lev])
    # minus the bias: the coefficients of the mean adjustment alone
    ml$beta <- ml$beta + .Call(.native$brStep, xk, sw, numeric(length(eta)), ah, NULL, tol, NULL,
                                FALSE)$coefficients
    ml$last <- NULL
    ml$eta <- offset + drop(xk %*% ml$beta)
  }
  if (fam$disp && is.finite(phi) && phi > 0) {
    pc <- brPhiPieces(fam, sum(wk$q), brWeightTable(weights[good]), phi, p, "mean", 0)
    ml$phi <- phi + pc$adj / pc$info
  }
  ml
}

# brLoop on the columns xk from beta (NULL: from eta alone) at eta after
# `iter` iterations, the dispersion (mt its weight table, NULL without one)
# solved from phi: the fit as brIterate() returns it, with the kept columns
# keep; NULL where the weighted columns are not of full rank at beta, or
# where the first step from eta alone needs a fallback start.
brNativeLoop <- function(xk, yd, wd, od, codes, type, control, beta, eta, iter, tol, newton,
                         fixed, penalty, scratch, mt, phi, keep) {
  res <- .Call(.native$brLoop, xk, yd, wd, od, codes, type, control$a, beta, eta, as.double(iter),
               c(control$epsilon, as.double(control$maxit)), tol, newton,
               if (!is.null(fixed)) as.integer(fixed), if (!is.null(penalty)) as.double(penalty),
               scratch$ptr, if (!is.null(mt)) list(as.double(mt$m), as.double(mt$k),
                                                   as.double(mt$n), as.double(phi)))
  if (is.null(res))
    return(NULL)
  list(beta = res$beta, phi = res$phi, eta = res$eta, iter = res$iter, converged = res$converged,
       keep = keep, last = res$last, scratch = scratch, stat = res$stat, lstar = res$lstar,
       muSum = res$mu.sum)
}
