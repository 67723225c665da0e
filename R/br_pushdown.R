# The chunked fit's iteration with each pass computed by the engine: one
# aggregate query per model and iteration, with the current point as SQL
# literals, so that only p x p sums travel.

# A number as an SQL literal in full precision, always a double.
brSqlNumber <- function(x) {
  if (!is.finite(x))
    stop("a non-finite value cannot be sent to the engine", call. = FALSE)
  s <- sprintf("%.17g", x)
  if (!grepl("[.eEn]", s))
    s <- paste0(s, ".0")
  paste0("(", s, ")")
}

# The engine's functions and the clause that keeps a subquery from being
# merged into the query around it (which would compute each row's
# quantities once per sum): SQLite's natural log is log() (its math
# extension, loaded here), the others' ln().
brSqlDialect <- function(con) {
  if (inherits(con, "SQLiteConnection")) {
    RSQLite::initExtension(con, "math")
    list(ln = "log", fence = " LIMIT -1")
  } else list(ln = "ln", fence = " OFFSET 0")
}

# The per-row SQL of the family and link: the mean and its two
# derivatives at eta, the variance and its derivative at mu, the start's
# linear predictor from the response, the deviance contribution, where the
# point is valid; NULL for a link the engine cannot compute.
brSqlFamily <- function(family, ln) {
  codes <- brNativeCodes(family)
  if (is.null(codes))
    return(NULL)
  link <- knownLinks[codes[2L]]
  L <- function(x) sprintf("%s(%s)", ln, x)
  lk <- switch(link,
    logit = list(mu = "1.0 / (1.0 + EXP(-eta))", mu1 = "mu * (1.0 - mu)",
                 mu2 = "mu * (1.0 - mu) * (1.0 - 2.0 * mu)", fun = function(m) L(sprintf("%s / (1.0 - %s)", m, m))),
    cloglog = list(mu = "1.0 - EXP(-EXP(eta))", mu1 = "EXP(eta - EXP(eta))",
                   mu2 = "EXP(eta - EXP(eta)) * (1.0 - EXP(eta))",
                   fun = function(m) L(sprintf("-%s", L(sprintf("1.0 - %s", m))))),
    log = list(mu = "EXP(eta)", mu1 = "EXP(eta)", mu2 = "EXP(eta)", fun = function(m) L(m)),
    identity = list(mu = "eta", mu1 = "1.0", mu2 = "0.0", fun = function(m) m),
    inverse = list(mu = "1.0 / eta", mu1 = "-1.0 / (eta * eta)", mu2 = "2.0 / (eta * eta * eta)",
                   fun = function(m) sprintf("1.0 / %s", m)),
    sqrt = list(mu = "eta * eta", mu1 = "2.0 * eta", mu2 = "2.0",
                fun = function(m) sprintf("SQRT(%s)", m)),
    "1/mu^2" = list(mu = "1.0 / SQRT(eta)", mu1 = "-1.0 / (2.0 * eta * SQRT(eta))",
                    mu2 = "0.75 / (eta * eta * SQRT(eta))",
                    fun = function(m) sprintf("1.0 / (%s * %s)", m, m)),
    NULL)
  if (is.null(lk))
    return(NULL)
  fam <- switch(family$family,
    binomial = list(V = "mu * (1.0 - mu)", dV = "1.0 - 2.0 * mu", start = "(wt * y + 0.5) / (wt + 1.0)",
                    valid = "mu > 0.0 AND mu < 1.0",
                    dev = sprintf(paste("2.0 * wt * (CASE WHEN y > 0.0 THEN y * %s ELSE 0.0 END +",
                                        "CASE WHEN y < 1.0 THEN (1.0 - y) * %s ELSE 0.0 END)"),
                                  L("y / mu"), L("(1.0 - y) / (1.0 - mu)"))),
    poisson = list(V = "mu", dV = "1.0", start = "y + 0.1", valid = "mu > 0.0",
                   dev = sprintf("2.0 * wt * (CASE WHEN y > 0.0 THEN y * %s - (y - mu) ELSE mu END)",
                                 L("y / mu"))),
    gaussian = list(V = "1.0", dV = "0.0", start = "y", valid = "mu IS NOT NULL",
                    dev = "wt * (y - mu) * (y - mu)"),
    Gamma = list(V = "mu * mu", dV = "2.0 * mu", start = "y", valid = "mu > 0.0",
                 dev = sprintf("-2.0 * wt * (%s - (y - mu) / mu)", L("y / mu"))),
    inverse.gaussian = list(V = "mu * mu * mu", dV = "3.0 * mu * mu", start = "y",
                            valid = "mu IS NOT NULL", dev = "wt * (y - mu) * (y - mu) / (y * mu * mu)"))
  etaValid <- switch(link, sqrt = , "1/mu^2" = "eta > 0.0", inverse = "eta <> 0.0", "eta IS NOT NULL")
  c(lk, fam, list(etaValid = etaValid, link = link, L = L))
}

# SQL for each column of the model matrix: plain numeric columns, and
# factors of text columns coded by their contrasts, in main effects and
# interactions, as model.matrix() codes them (checked against it on the
# first rows). NULL where a term is something else. Text is compared as
# R compares it (brBinary()).
brSqlColumns <- function(tt, xlev, head, q, con) {
  fac <- attr(tt, "factors")
  labels <- attr(tt, "term.labels")
  cols <- list()
  if (attr(tt, "intercept") > 0)
    cols[["(Intercept)"]] <- "1.0"
  for (term in labels) {
    vars <- rownames(fac)[fac[, term] > 0]
    parts <- lapply(vars, function(v) {
      if (!v %in% names(head))
        return(NULL)
      if (v %in% names(xlev)) {
        lv <- xlev[[v]]
        cm <- if (fac[v, term] == 1L)
          stats::contrasts(factor(lv, levels = lv))
        else structure(diag(length(lv)), dimnames = list(lv, lv))
        lit <- function(s) as.character(DBI::dbQuoteString(DBI::ANSI(), s))
        stats::setNames(vapply(seq_len(ncol(cm)), function(k)
          paste0("(CASE ", brBinary(con, q(v)), paste0(" WHEN ", lit(lv), " THEN ", vapply(cm[, k], brSqlNumber, ""),
                                        collapse = ""), " ELSE 0.0 END)"), ""),
          paste0(v, colnames(cm)))
      } else if (is.numeric(head[[v]]) || is.logical(head[[v]])) {
        stats::setNames(paste0("(1.0 * ", q(v), ")"), v)
      }
    })
    if (any(vapply(parts, is.null, NA)))
      return(NULL)
    combo <- parts[[1L]]
    for (pt in parts[-1L])
      combo <- stats::setNames(as.vector(outer(combo, pt, paste, sep = " * ")),
                               as.vector(outer(names(combo), names(pt), paste, sep = ":")))
    cols[names(combo)] <- as.list(combo)
  }
  unlist(cols)
}

# The fit by one aggregate query per model and iteration.
brPushdownDB <- function(formula, family, con, table, weights, offset, control, xlev, q,
                         levelSql) {
  fam <- brFamily(family)
  dialect <- brSqlDialect(con)
  ln <- dialect$ln
  fence <- dialect$fence
  sf <- brSqlFamily(family, ln)
  if (is.null(sf))
    stop(sprintf(paste("method = \"pushdown\" cannot compute the %s family with the %s link in",
                       "SQL (EXP, LN, SQRT and arithmetic): use method = \"chunks\""),
                 family$family, family$link), call. = FALSE)
  tab <- q(table)
  tt <- stats::terms(formula)
  vars <- unique(c(all.vars(formula), weights, offset))
  head <- DBI::dbGetQuery(con, paste0("SELECT ", paste(q(vars), collapse = ", "), " FROM ", tab,
                                      " LIMIT 50"))
  yname <- deparse(formula[[2L]])
  if (!is.numeric(head[[yname]]) && !is.logical(head[[yname]]))
    stop(sprintf("the response '%s' must be a numeric column", yname), call. = FALSE)
  # the rows without NULL, and the family's own checks of the response's range
  notNull <- paste(q(vars), "IS NOT NULL", collapse = " AND ")
  yq <- paste0("(1.0 * ", q(yname), ")")
  wq <- if (is.null(weights)) "1.0" else paste0("(1.0 * ", q(weights), ")")
  info <- DBI::dbGetQuery(con, paste0(
    "SELECT COUNT(*) AS n, SUM(CASE WHEN ", notNull, " THEN 1 ELSE 0 END) AS used, ",
    "MIN(CASE WHEN ", notNull, " THEN ", yq, " END) AS ymin, MAX(CASE WHEN ", notNull, " THEN ",
    yq, " END) AS ymax, MIN(CASE WHEN ", notNull, " THEN ", wq, " END) AS wmin FROM ", tab))
  if (is.na(info$used))
    info$used <- 0
  omitted <- info$n - info$used
  if (omitted > 0)
    message(sprintf("%.0f row%s with NULL in a used column left out", omitted,
                    if (omitted > 1) "s" else ""))
  if (!isTRUE(info$used > 0))
    stop(sprintf("table '%s' has no rows without NULL in the used columns", table), call. = FALSE)
  if (info$wmin < 0)
    stop("negative weights not allowed", call. = FALSE)
  local({
    y <- c(info$ymin, info$ymax)
    weights <- c(1, 1)
    nobs <- 2L
    etastart <- mustart <- start <- n <- NULL
    eval(family$initialize)
  })
  xs <- brSqlColumns(tt, xlev, head, q, con)
  # offset terms of a column or of its log
  offs <- character()
  for (i in attr(tt, "offset")) {
    e <- attr(tt, "variables")[[i + 1L]][[2L]]
    offs <- c(offs, if (is.name(e)) paste0("(1.0 * ", q(as.character(e)), ")")
                    else if (is.call(e) && identical(e[[1L]], as.name("log")) && length(e) == 2L &&
                             is.name(e[[2L]])) sf$L(q(as.character(e[[2L]]))))
    if (length(offs) < match(i, attr(tt, "offset")))
      xs <- NULL
  }
  if (!is.null(offset))
    offs <- c(offs, paste0("(1.0 * ", q(offset), ")"))
  mf <- if (!is.null(xs) && nrow(head))
    stats::model.frame(tt, head, xlev = xlev, na.action = stats::na.omit)
  xnames <- if (!is.null(mf)) colnames(stats::model.matrix(tt, mf))
  if (is.null(xs) || !identical(unname(names(xs)), xnames))
    stop(paste("method = \"pushdown\" takes terms of numeric and text columns, their",
               "interactions, and offset(column) or offset(log(column)): use method = \"chunks\""),
         call. = FALSE)
  p <- length(xs)
  contrasts <- attr(stats::model.matrix(tt, mf), "contrasts")
  base <- paste0("SELECT ", paste0(xs, " AS x", seq_len(p), collapse = ", "), ", ", yq,
                 " AS y, ", wq, " AS wt, ", if (length(offs)) paste(offs, collapse = " + ") else "0.0",
                 " AS off FROM ", tab, " WHERE ", notNull)
  xv <- paste0("x", seq_len(p))
  sent <- character()

  # one model's sums at beta (NULL: the start), as the chunks' sums are
  query <- function(pr, beta, start) {
    k <- if (identical(pr$p, 0L)) 0L else if (pr$null) 1L else if (is.null(pr$keep)) p
         else length(pr$keep)
    cols <- if (k == 0L) NULL else if (pr$null) "1.0 AS x1"
            else if (is.null(pr$keep)) xv
            else paste0(xv[pr$keep], " AS x", seq_along(pr$keep))
    x <- paste0("x", seq_len(k))
    last <- !isFALSE(pr$final)
    etaSql <- if (start) sf$fun(paste0("(", sf$start, ")"))
              else if (k == 0L) "off"
              else paste0("off + ", paste0(vapply(beta, brSqlNumber, ""), " * ", x, collapse = " + "))
    s0 <- paste0("SELECT ", paste(c(cols, "y", "wt", "off"), collapse = ", "), " FROM (", base,
                 fence, ")")
    s1 <- paste0("SELECT *, ", etaSql, " AS eta FROM (", s0, fence, ")")
    s2 <- paste0("SELECT *, ", sf$mu, " AS mu FROM (", s1, fence, ")")
    s3 <- paste0("SELECT *, ", sf$mu1, " AS mu1, ", sf$mu2, " AS mu2, ", sf$V, " AS V, ", sf$dV,
                 " AS dV, CASE WHEN (", sf$etaValid, ") AND (", sf$valid,
                 ") THEN 0 ELSE 1 END AS bad FROM (", s2, fence, ")")
    s4 <- paste0("SELECT *, CASE WHEN wt > 0.0 AND bad = 0 THEN wt * mu1 * mu1 / V ELSE 0.0 END AS w",
                 " FROM (", s3, fence, ")")
    s5 <- paste0("SELECT *, CASE WHEN w > 0.0 THEN (y - mu) / mu1 ELSE 0.0 END AS r FROM (", s4,
                 fence, ")")
    agg <- c(n = "COUNT(*)", good = "SUM(CASE WHEN wt > 0.0 THEN 1 ELSE 0 END)",
             bad = "SUM(bad)", rss = "SUM(w * r * r)", wmax = "MAX(w)")
    jk <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
    if (k == 0L)
      jk <- matrix(integer(), 0L, 2L)
    agg[sprintf("G_%d_%d", jk[, 1], jk[, 2])] <- sprintf("SUM(w * %s * %s)", x[jk[, 1]], x[jk[, 2]])
    if (start) {
      agg[paste0("sz_", seq_len(k))] <- sprintf("SUM(w * (r + eta - off) * %s)", x)
      agg[paste0("se_", seq_len(k))] <- sprintf("SUM(w * (eta - off) * %s)", x)
      agg[c("swmu", "sw", "t1", "t2", "t3")] <- c("SUM(w * mu)", "SUM(w)", "SUM(wt * y)",
                                                  "SUM(wt * mu)", "SUM(wt)")
    } else
      agg[paste0("s_", seq_len(k))] <- sprintf("SUM(w * r * %s)", x)
    if (fam$disp)
      agg["q"] <- sprintf("SUM(CASE WHEN wt > 0.0 THEN %s + %s * wt ELSE 0.0 END)", sf$dev,
                          brSqlNumber(fam$shift))
    lev <- !start && !last && control$type != "ML" && !is.null(pr$Clev)
    newton <- !start && !last && !brCanonical(fam$codes)
    from <- s5
    if (lev) {
      C <- pr$Clev
      tq <- sprintf("%s * %s * %s", vapply(C[jk], brSqlNumber, ""), x[jk[, 1]], x[jk[, 2]])
      quad <- paste(ifelse(jk[, 1] == jk[, 2], tq, paste("2.0 *", tq)), collapse = " + ")
      xc <- vapply(seq_len(k), function(j)
        paste0(vapply(C[, j], brSqlNumber, ""), " * ", x, collapse = " + "), "")
      floorW <- brSqlNumber(.Machine$double.eps * pr$wmaxLev)
      from <- paste0("SELECT *, CASE WHEN w > ", floorW, " THEN w * (", quad, ") ELSE 0.0 END AS h, ",
                     paste0(xc, " AS c", seq_len(k), collapse = ", "), " FROM (", s5, fence, ")")
      coefA <- if (control$type == "jeffreys")
        sprintf("%s * (2.0 * mu2 / mu1 - dV * mu1 / V)", brSqlNumber(control$a))
      else "mu2 / (2.0 * mu1)"
      agg[paste0("A_", seq_len(k))] <- sprintf("SUM(CASE WHEN h > 0.0 THEN h * %s * %s ELSE 0.0 END)",
                                               coefA, x)
      if (control$type == "median")
        agg[paste0("M_", seq_len(k))] <- sprintf(paste(
          "SUM(CASE WHEN w > %s THEN w * (mu1 * dV / (6.0 * V) - mu2 / (2.0 * mu1)) * c%d * c%d *",
          "c%d ELSE 0.0 END)"), floorW, seq_len(k), seq_len(k), seq_len(k))
    }
    if (newton)
      agg[sprintf("D_%d_%d", jk[, 1], jk[, 2])] <- sprintf(
        "SUM(w * (y - mu) * (mu2 / (mu1 * mu1) - dV / V) * %s * %s)", x[jk[, 1]], x[jk[, 2]])
    if (last) {
      agg["dev"] <- sprintf("SUM(%s)", sf$dev)
      agg[paste0("aic", 1:4)] <- switch(family$family,
        binomial = c(sprintf("SUM(wt * (CASE WHEN y > 0.0 THEN y * %s ELSE 0.0 END + CASE WHEN y < 1.0 THEN (1.0 - y) * %s ELSE 0.0 END))",
                             sf$L("mu"), sf$L("1.0 - mu")), "0.0", "0.0", "0.0"),
        poisson = c(sprintf("SUM(wt * (CASE WHEN y > 0.0 THEN y * %s ELSE 0.0 END - mu))", sf$L("mu")),
                    "0.0", "0.0", "0.0"),
        gaussian = c("COUNT(*)", sprintf("SUM(%s)", sf$L("wt")), "0.0", "0.0"),
        Gamma = c("SUM(wt)", sprintf("SUM(wt * %s)", sf$L("mu")), sprintf("SUM(wt * %s)", sf$L("y")),
                  "SUM(wt * y / mu)"),
        inverse.gaussian = c("SUM(wt)", sprintf("SUM(wt * %s)", sf$L("y")), "0.0", "0.0"))
    }
    sql <- paste0("SELECT ", paste0(agg, " AS ", names(agg), collapse = ", "), " FROM (", from,
                  fence, ")")
    if (control$trace)
      cat("SQL:", sql, "\n")
    sent <<- sql
    r <- DBI::dbGetQuery(con, sql)
    v <- function(pre) as.numeric(r[1L, paste0(pre, seq_len(k))])
    if (!start && r$bad > 0)
      return(list(valid = FALSE))
    mat <- function(pre) {
      M <- matrix(0, k, k)
      M[jk] <- as.numeric(r[1L, sprintf("%s_%d_%d", pre, jk[, 1], jk[, 2])])
      M[lower.tri(M)] <- t(M)[lower.tri(M)]
      M
    }
    out <- list(valid = r$bad == 0, rss = r$rss, wmax = r$wmax, G = mat("G"))
    if (start) {
      if (r$bad > 0)
        stop("cannot find valid starting values: please specify some", call. = FALSE)
      out$sz <- v("sz_")
      out$se <- v("se_")
      out$swmu <- r$swmu
      out$sw <- r$sw
      out$totals <- c(r$t1, r$t2, r$t3)
      out$rows <- r$n
      out$good <- r$good
      if (!pr$null) {
        # a factor of the information, in the columns' order, for the
        # aliased columns
        R <- suppressWarnings(chol(out$G, pivot = TRUE))
        rk <- attr(R, "rank")
        R[-seq_len(rk), ] <- 0
        out$R <- R[, order(attr(R, "pivot")), drop = FALSE]
      }
    } else out$s <- v("s_")
    if (lev) {
      out$A <- v("A_")
      if (control$type == "median")
        out$medianSums <- v("M_")
    }
    if (newton)
      out$D <- mat("D")
    if (fam$disp)
      out$q <- r$q
    if (last) {
      out$dev <- r$dev
      a <- c(r$aic1, r$aic2, r$aic3, r$aic4)
      out$aic <- switch(family$family,
        binomial = -2 * (a[1L] + aicConst),
        poisson = -2 * (a[1L] - aicConst),
        gaussian = a[1:2], Gamma = a, inverse.gaussian = a[1:2])
    }
    out
  }
  # what the binomial and Poisson AIC add of the data alone: sums of
  # lchoose(m, m y) and of lgamma(y + 1), from their distinct values
  aicConst <- 0
  if (family$family %in% c("binomial", "poisson")) {
    g <- DBI::dbGetQuery(con, paste0("SELECT ", yq, " AS y, ", wq, " AS wt, COUNT(*) AS k FROM ",
                                     tab, " WHERE ", notNull, " GROUP BY ", yq, ", ", wq))
    aicConst <- if (family$family == "binomial")
      sum(g$k * ifelse(g$wt > 0, lchoose(round(g$wt), round(g$wt * g$y)), 0))
    else sum(g$k * g$wt * lgamma(g$y + 1))
  }
  # the distinct prior weights, which the Gamma dispersion needs
  mt <- NULL
  if (family$family == "Gamma" && !is.null(weights)) {
    g <- DBI::dbGetQuery(con, paste0("SELECT ", wq, " AS wt, COUNT(*) AS k FROM ", tab, " WHERE ",
                                     notNull, " AND ", wq, " > 0.0 GROUP BY ", wq))
    mt <- list(m = g$wt, k = g$k, n = sum(g$k))
  }
  fit <- brIterateSums(function(pr, beta, start) query(pr, beta, start), family, fam, control,
                       tt, xnames, p, mt, !length(offs))
  fit$terms <- tt
  fit$contrasts <- contrasts
  fit$xlevels <- xlev[names(xlev) %in% all.vars(formula)]
  fit$sql <- c(levels = levelSql, last = sent)
  fit$omitted <- omitted
  fit
}

# The iteration of brChunked() on sums that a function gives for a model
# at a point (NULL beta: its start).
brIterateSums <- function(sums, family, fam, control, tt, xnames, p, mt, noOffset) {
  # aliased columns from the information alone: a column within rounding
  # of the others' span there is about sqrt(epsilon) of its length from it
  ctx <- list(family = family, fam = fam, control = control, type = control$type,
              tol = max(fitTolerance(control), 1e-7), eps = control$epsilon, median = control$type == "median",
              adjusted = control$type != "ML", newton = !brCanonical(fam$codes), xnames = xnames)
  intercept <- attr(tt, "intercept") > 0
  labels <- attr(tt, "term.labels")
  onePattern <- intercept && length(labels) && family$family %in% c("binomial", "poisson") &&
                noOffset
  models <- brChunkModels(intercept, length(labels) > 0, onePattern, control$trace)
  passes <- 1
  S <- lapply(models, function(m) if (identical(m$p, 0L)) sums(m, numeric(), FALSE)
                                  else sums(m, NULL, TRUE))
  S0 <- S$main
  models$main$p <- p
  ctx$mt <- if (!fam$disp) NULL else if (!is.null(mt)) mt else list(m = 1, k = S0$good, n = S0$good)
  models <- brChunkDrive(models, S, ctx, onePattern, S0$totals, function(active, models) {
    passes <<- passes + 1
    lapply(models[active], function(m) sums(m, m$cand, FALSE))
  })
  S0$dropped <- 0
  brChunkObject(models, S0, ctx$mt, ctx, tt, xnames, NULL, NULL, intercept, passes)
}
